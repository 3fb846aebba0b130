import sigrokdecode as srd

# The uart decoder's two directions: its RX is the panel's transmit line, its TX the
# PC's.
RX = 0
TX = 1

COMMAND_LEAD = 0x4D  # 'M', the first byte of every frame from the PC
REPLY_LEAD = 0x53    # 'S', the first byte of every frame from the panel

CMD_GET_ID = 0x00
CMD_WRITE_LINE = 0x0C  # line, length, then that many bytes of text
CMD_28 = 0x28          # the monitor's first frame; a pause of a tenth of a second follows

REPLY_ID = 0x01      # identifier, high byte then low byte
REPLY_SWITCH = 0x05  # a byte of no meaning, then the switch state
REPLY_SIZE = 4

SWITCH_STATES = {0: 'released', 1: 'Sw0 pressed', 2: 'Sw1 pressed'}

# The PC gives up on a byte that has not come 0.9 s after the one before it: a frame
# whose next byte comes later than that (or never) was cut short.
TIMEOUT_SECONDS = 0.9
# The line's rate: the sample rate follows from a byte's bits when the input does not
# say it.
BIT_RATE = 1200

# Annotation classes.
A_PC, A_PANEL, A_STRAY, A_CUT, A_FRAMING, A_PAUSE, A_DURATION = range(7)

WHO = {TX: 'PC', RX: 'panel'}


def shown(data):
    '''Bytes of a text: printable ASCII as it is, every other byte as \\xNN; the
    backslash and the quote too, so that the quotes around a text stay unambiguous.'''
    out = []
    for b in data:
        if 0x20 <= b < 0x7F and b not in (0x5C, 0x22):
            out.append(chr(b))
        else:
            out.append('\\x%02X' % b)
    return ''.join(out)


def hex_bytes(data):
    return ' '.join('%02X' % b for b in data)


def milliseconds(seconds):
    return '%.1f ms' % (seconds * 1000)


class Wire:
    '''The bytes of one direction: the frame being read, and bytes that fit none.'''

    def __init__(self, rxtx):
        self.rxtx = rxtx
        self.lead = COMMAND_LEAD if rxtx == TX else REPLY_LEAD
        self.frame = []   # (ss, es, value) of the frame being read
        self.stray = []   # (ss, es, value) of bytes that fit no frame, not yet shown
        self.last_es = None

    def frame_size(self):
        '''The frame's length once its bytes so far tell it, else None.'''
        values = [v for _, _, v in self.frame]
        if self.rxtx == RX:
            return REPLY_SIZE if len(values) >= 2 else None
        if len(values) < 2:
            return None
        if values[1] != CMD_WRITE_LINE:
            return 2
        if len(values) < 4:
            return None
        return 4 + values[3]


class Decoder(srd.Decoder):
    api_version = 3
    id = 'panel'
    name = 'Panel'
    longname = 'Panel byte protocol (paneltools)'
    desc = 'Command and reply frames of the two-line panel at 1200 bit/s.'
    license = 'mit'
    inputs = ['uart']
    outputs = []
    tags = ['PC']
    annotations = (
        ('pc-frame', 'PC frame'),
        ('panel-frame', 'Panel frame'),
        ('stray', 'Bytes that fit no frame'),
        ('cut', 'Frame cut short'),
        ('framing', 'UART framing error'),
        ('pause', 'Pause after command 0x28'),
        ('duration', 'Frame duration'),
    )
    annotation_rows = (
        ('pc', 'PC to panel', (A_PC,)),
        ('panel', 'Panel to PC', (A_PANEL,)),
        ('warnings', 'Warnings', (A_STRAY, A_CUT, A_FRAMING)),
        ('timing', 'Timing', (A_PAUSE, A_DURATION)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.samplerate = None
        self.bit_samplerate = None
        self.wires = {TX: Wire(TX), RX: Wire(RX)}
        self.bad_start = {TX: False, RX: False}
        self.bad_stop = {TX: False, RX: False}
        self.pause_from = None  # the end of command 0x28, until the PC's next byte

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)

    def metadata(self, key, value):
        if key == srd.SRD_CONF_SAMPLERATE:
            self.samplerate = value

    def rate(self):
        return self.samplerate or self.bit_samplerate

    def seconds(self, samples):
        return samples / self.rate()

    def too_late(self, wire, es):
        '''True when a byte ending at es comes after the PC would have given up.'''
        return (self.rate() is not None and wire.last_es is not None
                and es - wire.last_es > TIMEOUT_SECONDS * self.rate())

    def put_ann(self, ss, es, cls, texts):
        self.put(ss, es, self.out_ann, [cls, texts])

    # Bytes that fit no frame are shown together, up to the next frame or gap.
    def flush_stray(self, wire):
        if not wire.stray:
            return
        values = [v for _, _, v in wire.stray]
        who = WHO[wire.rxtx]
        noun = 'byte fits' if len(values) == 1 else 'bytes fit'
        self.put_ann(wire.stray[0][0], wire.stray[-1][1], A_STRAY, [
            '%s: %d %s no frame: %s' % (who, len(values), noun, hex_bytes(values)),
            '%s: no frame: %s' % (who, hex_bytes(values)),
            'no frame'])
        wire.stray = []

    def cut_short(self, wire, why):
        if not wire.frame:
            return
        values = [v for _, _, v in wire.frame]
        who = WHO[wire.rxtx]
        size = wire.frame_size()
        have = '' if size is None else ', %d of %d bytes' % (len(values), size)
        self.put_ann(wire.frame[0][0], wire.frame[-1][1], A_CUT, [
            '%s: frame cut short: %s%s, %s' % (who, hex_bytes(values), have, why),
            '%s: frame cut short: %s' % (who, hex_bytes(values)),
            'cut short'])
        wire.frame = []

    def frame_done(self, wire):
        values = [v for _, _, v in wire.frame]
        ss, es = wire.frame[0][0], wire.frame[-1][1]
        wire.frame = []
        if wire.rxtx == TX:
            texts = self.pc_frame(values)
            self.put_ann(ss, es, A_PC, texts)
            if values[1] == CMD_28:
                self.pause_from = es
        else:
            self.put_ann(ss, es, A_PANEL, self.panel_frame(values))
        if self.rate():
            took = milliseconds(self.seconds(es - ss))
            self.put_ann(ss, es, A_DURATION, ['frame ' + took, took])

    def pc_frame(self, values):
        code = values[1]
        if code == CMD_GET_ID:
            return ['get identifier', 'get id', 'id?']
        if code == CMD_WRITE_LINE:
            line, length, text = values[2], values[3], values[4:]
            quoted = '"%s"' % shown(text)
            return ['write line %d %s (%d bytes)' % (line, quoted, length),
                    'write line %d %s' % (line, quoted),
                    'line %d' % line]
        return ['command 0x%02X' % code, '0x%02X' % code]

    def panel_frame(self, values):
        kind, first, second = values[1], values[2], values[3]
        if kind == REPLY_ID:
            ident = first << 8 | second
            return ['identifier %d' % ident, 'id %d' % ident]
        if kind == REPLY_SWITCH:
            name = SWITCH_STATES.get(second, 'state %d (no state)' % second)
            data = '' if first == 0 else ' (data byte 0x%02X)' % first
            return ['switch: %s%s' % (name, data), 'switch: %s' % name, name]
        return ['reply type 0x%02X: %02X %02X' % (kind, first, second),
                'reply 0x%02X' % kind]

    def take_byte(self, wire, ss, es, value):
        if wire.frame and self.too_late(wire, es):
            self.cut_short(wire, 'then nothing for over 0.9 s')
        if wire.rxtx == TX and self.pause_from is not None:
            if self.rate():
                pause = milliseconds(self.seconds(ss - self.pause_from))
                self.put_ann(self.pause_from, ss, A_PAUSE, ['pause ' + pause, pause])
            self.pause_from = None
        wire.last_es = es
        if not wire.frame:
            if value != wire.lead:
                wire.stray.append((ss, es, value))
                return
            self.flush_stray(wire)
            wire.frame = [(ss, es, value)]
            return
        if len(wire.frame) == 1 and value == wire.lead:
            # A second lead where the code or type belongs: the first one began a frame
            # that was never sent whole.
            self.cut_short(wire, 'then a new lead')
            wire.frame = [(ss, es, value)]
            return
        wire.frame.append((ss, es, value))
        if len(wire.frame) == wire.frame_size():
            self.frame_done(wire)

    def idle(self, wire, es):
        '''The line has been quiet for a character time up to es.'''
        self.flush_stray(wire)
        if wire.frame and self.too_late(wire, es):
            self.cut_short(wire, 'then nothing for over 0.9 s')

    def decode(self, ss, es, data):
        ptype, rxtx, pdata = data
        if rxtx not in self.wires:
            return
        wire = self.wires[rxtx]
        who = WHO[rxtx]
        if ptype == 'DATA' and self.bit_samplerate is None:
            bits = pdata[1]
            if len(bits) >= 2:
                self.bit_samplerate = (bits[-1][2] - bits[0][1]) / len(bits) * BIT_RATE
        elif ptype == 'INVALID STARTBIT':
            self.bad_start[rxtx] = True
        elif ptype == 'INVALID STOPBIT':
            self.bad_stop[rxtx] = True
        elif ptype == 'BREAK':
            self.flush_stray(wire)
            self.put_ann(ss, es, A_FRAMING, ['%s: break (the line held low)' % who,
                                             '%s: break' % who, 'break'])
        elif ptype == 'IDLE':
            self.idle(wire, es)
        elif ptype == 'FRAME':
            value, valid = pdata
            if self.bad_start[rxtx]:
                # A low too short for a start bit: a UART takes no character from it.
                self.bad_start[rxtx] = False
                self.flush_stray(wire)
                self.put_ann(ss, es, A_FRAMING, ['%s: false start bit' % who,
                                                 '%s: false start' % who, 'FE'])
                return
            if self.bad_stop[rxtx] or not valid:
                # The UART flags the character and still hands it on: so does this.
                self.bad_stop[rxtx] = False
                self.put_ann(ss, es, A_FRAMING, [
                    '%s: framing error: byte 0x%02X without its stop bit' % (who, value),
                    '%s: framing error 0x%02X' % (who, value), 'FE'])
            self.take_byte(wire, ss, es, value)
