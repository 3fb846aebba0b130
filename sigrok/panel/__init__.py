'''
The panel's byte protocol at 1200 bit/s 8N1, stacked on the uart decoder, whose
TX is the PC's transmit line (the PC's frames, lead 0x4D) and whose RX is the
panel's (its four-byte replies, lead 0x53).

Frames are named by their command or reply: the readying commands by their codes,
the identifier request, a line write with its line, length and text (printable
ASCII as it is, every other byte, the backslash and the quote as \\xNN), the
identifier in decimal, the switch states by name. Bytes that fit no frame, a frame
cut short (a second lead where a code or type belongs, or nothing for longer than
the PC's receive time-out of 0.9 s) and the UART's framing errors are warnings;
the pause after command 0x28 and each frame's duration are on a row of their own.
'''

from .pd import Decoder
