// The menu file's reader on good files, each read into the tree it makes; and the
// refusal of a file by its kind, owner and mode before it is read. The bad files and the
// line each gets are the menu suite's BAD_FILES (tests/menu/menu_cases.py), through the
// program itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/panelmenu/menu_file.h"
#include "daemon/panelmenu/menu_load.h"
#include "tests/named_case.h"

namespace {

using namespace panelmenu;

// A tree in one line: each item as KIND "LABEL" with its limit, every and shell where
// they are not the defaults, its command's words in [], a submenu's items in {}.
std::string shape(const Menu& menu);

// Writes the parts in a fixed order, whatever order the file had them in: "every 1 limit 1" comes
// out as "limit 1 every 1". A submenu goes through the overload for Menu, which calls this one
// back for its items, hence the declaration above.
std::string shape(const Item& item)
{
    // Indexed by the number of item.kind, so the words must stand in the order of ItemKind's
    // values; a kind added to the enum needs its word here, at the same place.
    static const char* const KINDS[] = {"run", "confirm", "show", "menu", "back"};
    std::ostringstream out;
    out << KINDS[int(item.kind)] << " \"" << item.label << "\"";
    // A default is left out, so a file that spells the default and one that says nothing give the
    // same text.
    if (item.limit_seconds != LIMIT_DEFAULT_SECONDS) {
        out << " limit " << item.limit_seconds;
    }
    if (item.every_seconds != EVERY_DEFAULT_SECONDS) {
        out << " every " << item.every_seconds;
    }
    if (item.shell) {
        out << " shell";
    }
    if (!item.command.empty()) {
        out << " [";
        for (std::size_t at = 0; at < item.command.size(); ++at) {
            // The bar is not escaped: an empty word shows as two bars in a row, as in [printf|%s
            // %s|a b||c], and a bar in a shell command looks like a separator.
            out << (at ? "|" : "") << item.command[at];
        }
        out << "]";
    }
    // The label and then the submenu's title, so a row reads menu "One" "One"{...}.
    if (item.submenu) {
        out << " " << shape(*item.submenu);
    }
    return out.str();
}

std::string shape(const Menu& menu)
{
    std::string out = "\"" + menu.title + "\"{";
    for (std::size_t at = 0; at < menu.items.size(); ++at) {
        out += (at ? "; " : "") + shape(menu.items[at]);
    }
    return out + "}";
}

struct GoodFile : NamedCase {
    std::string text;
    std::string tree;
};

const std::string LABEL_255(255, 'x');
// The number sign and 4095 dashes make 4096 bytes, the line feed not counted. Both strings must
// stay above GOOD_FILES, whose rows are built from them at start-up in the order of the file.
const std::string LINE_4096 = "#" + std::string(4095, '-');

// The inner braces of a row fill its NamedCase base. In the escapes row the text holds a
// backslash, an x and two hex digits for the parser to turn into a byte, while the tree holds the
// bytes themselves. A shell item becomes three words, /bin/sh, -c and the rest of the line with
// its blanks at the end.
const GoodFile GOOD_FILES[] = {
    {{"one_item"}, "run \"A\" = true\n", "\"\"{run \"A\" [true]}"},
    {{"a_label_of_255_bytes"}, "run \"" + LABEL_255 + "\" = true\n",
     "\"\"{run \"" + LABEL_255 + "\" [true]}"},
    {{"limit_and_every_at_their_most"}, "show \"A\" limit 86400 every 86400 = date\n",
     "\"\"{show \"A\" limit 86400 every 86400 [date]}"},
    {{"limit_and_every_at_their_least"}, "show \"A\" every 1 limit 1 = date\n",
     "\"\"{show \"A\" limit 1 every 1 [date]}"},
    {{"escapes_in_a_label"}, "run \"caf\\xC3\\xA9 \\\"q\\\" \\\\\" = true\n",
     "\"\"{run \"caf\xC3\xA9 \"q\" \\\" [true]}"},
    {{"quoted_words"}, "run \"Q\" = printf \"%s %s\" \"a b\" \"\" c\n",
     "\"\"{run \"Q\" [printf|%s %s|a b||c]}"},
    {{"shell_takes_the_rest_as_it_stands"}, "run \"S\" shell = echo \"a  b\" | tr a b  \n",
     "\"\"{run \"S\" shell [/bin/sh|-c|echo \"a  b\" | tr a b  ]}"},
    {{"blanks_comments_crlf_and_no_last_line_feed"},
     "# a comment\r\n\t\r\n  title\t\"T\"  \r\n\t# indented\n  confirm \"C\"\t=\tsystemctl  reboot",
     "\"T\"{confirm \"C\" [systemctl|reboot]}"},
    {{"a_line_of_4096_bytes"}, LINE_4096 + "\nrun \"A\" = true\n", "\"\"{run \"A\" [true]}"},
    {{"submenus_in_submenus"},
     "title \"Top\"\nmenu \"One\"\n  menu \"Two\"\n    run \"A\" = a\n    back \"Up\"\n  end\n"
     "  back \"Back\"\nend\nrun \"B\" = b\n",
     "\"Top\"{menu \"One\" \"One\"{menu \"Two\" \"Two\"{run \"A\" [a]; back \"Up\"}; "
     "back \"Back\"}; run \"B\" [b]}"},
    {{"an_item_only_in_a_submenu"}, "menu \"Sub\"\n  show \"S\" = uptime -p\nend\n",
     "\"\"{menu \"Sub\" \"Sub\"{show \"S\" [uptime|-p]}}"},
};

class GoodFileTest : public ::testing::TestWithParam<GoodFile> {};

TEST_P(GoodFileTest, IsReadIntoItsTree)
{
    MenuError error;
    auto menu = menu_parse(GetParam().text, error);
    // Stops the test here when the parse failed, since the next line dereferences menu.
    ASSERT_TRUE(menu) << error.line << ":" << error.column << ": " << error.why;
    EXPECT_EQ(shape(*menu), GetParam().tree);
}

INSTANTIATE_TEST_SUITE_P(MenuFile, GoodFileTest, ::testing::ValuesIn(GOOD_FILES), by_name);

TEST(MenuFile, SubmenusKnowTheirParents)
{
    MenuError error;
    auto menu = menu_parse("menu \"One\"\n  menu \"Two\"\n    run \"A\" = a\n  end\nend\n", error);
    ASSERT_TRUE(menu);
    const Menu& one = *menu->items[0].submenu;
    // Compares addresses: a parent must be the very Menu the tree owns, so a parser that moved or
    // copied a Menu after linking its children would fail here.
    EXPECT_EQ(one.parent, menu.get());
    EXPECT_EQ(one.items[0].submenu->parent, &one);
    EXPECT_EQ(menu->parent, nullptr);
}

TEST(MenuFile, TheSampleApplianceMenu)
{
    std::ifstream file(APPLIANCE_MENU, std::ios::binary);
    ASSERT_TRUE(file) << APPLIANCE_MENU;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    MenuError error;
    auto menu = menu_parse(text, error);
    ASSERT_TRUE(menu) << error.line << ":" << error.column << ": " << error.why;
    EXPECT_EQ(shape(*menu),
              "\"Appliance\"{show \"Address\" every 10 [hostname|-I]; "
              "show \"Uptime\" every 30 [uptime|-p]; "
              "menu \"Services\" \"Services\"{run \"Restart web\" limit 60 "
              "[systemctl|restart|web.service]; "
              "run \"Restart panel\" [systemctl|restart|paneld@ttyUSB0.service]; "
              "back \"Back\"}; "
              "confirm \"Reboot\" [systemctl|reboot]; confirm \"Shut down\" [systemctl|poweroff]}");
}

// The refusal before a file is read: its kind, size, and for root its owner and mode.
struct FileKind : NamedCase {
    mode_t mode;
    uid_t owner;
    off_t size;
    // The uid the menu is read as; with 0 the owner and the write bits count as well.
    uid_t reader;
    // Empty when the file is taken.
    std::string refusal;
};

const std::string ROOTS_ALONE = ": run as root, the menu must be root's alone";

// The owner is judged before the mode: 0666 owned by 65534 gets the owner's line. Group write
// (0664) and write by others (0646) are each enough for a refusal. For uid 1000 neither matters.
// The size may be 1 << 20, 1048576 bytes, and one byte more is refused.
const FileKind FILE_KINDS[] = {
    {{"a_users_file_for_the_user"}, S_IFREG | 0644, 1000, 100, 1000, ""},
    {{"a_file_anyone_writes_for_a_user"}, S_IFREG | 0666, 65534, 100, 1000, ""},
    {{"roots_file_for_root"}, S_IFREG | 0644, 0, 100, 0, ""},
    {{"roots_file_read_only_for_root"}, S_IFREG | 0400, 0, 100, 0, ""},
    {{"another_users_file_for_root"}, S_IFREG | 0644, 65534, 100, 0,
     "owned by uid 65534, not root" + ROOTS_ALONE},
    {{"a_file_of_nobody_anyone_writes_for_root"}, S_IFREG | 0666, 65534, 100, 0,
     "owned by uid 65534, not root" + ROOTS_ALONE},
    {{"roots_file_its_group_writes_for_root"}, S_IFREG | 0664, 0, 100, 0,
     "mode 0664 lets others than root write it" + ROOTS_ALONE},
    {{"roots_file_anyone_writes_for_root"}, S_IFREG | 0646, 0, 100, 0,
     "mode 0646 lets others than root write it" + ROOTS_ALONE},
    {{"a_fifo"}, S_IFIFO | 0644, 0, 0, 1000, "cannot be read: not a plain file"},
    {{"a_folder"}, S_IFDIR | 0755, 0, 0, 0, "cannot be read: not a plain file"},
    {{"a_device"}, S_IFCHR | 0666, 0, 0, 1000, "cannot be read: not a plain file"},
    {{"a_file_of_1_mib"}, S_IFREG | 0644, 0, 1 << 20, 0, ""},
    {{"a_file_over_1_mib"}, S_IFREG | 0644, 0, (1 << 20) + 1, 0,
     "cannot be read: over 1 MiB, more than a menu holds"},
};

class FileKindTest : public ::testing::TestWithParam<FileKind> {};

TEST_P(FileKindTest, IsTakenOrRefused)
{
    // Zeroed, so the fields a row does not give have a known value. As the refusal is worked out
    // from this struct, root's cases need neither root nor a file.
    struct stat about {};
    about.st_mode = GetParam().mode;
    about.st_uid = GetParam().owner;
    about.st_size = GetParam().size;
    EXPECT_EQ(menu_file_refusal(about, GetParam().reader), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(MenuFile, FileKindTest, ::testing::ValuesIn(FILE_KINDS), by_name);

}  // namespace
