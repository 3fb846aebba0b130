/*
 * Checks the command-tail splitter against fixed cases, at the limits of its buffers and against a
 * second implementation. Each tail is a 128-byte block, built by tail_of or filled at random,
 * which split passes to command_tail_split. Because split adds an extra entry when the closing
 * null pointer is absent, every comparison here checks that pointer too.
 */
#include <gtest/gtest.h>

#include <random>

#include "named_case.h"
#include "testbench/command_tail_model.h"
#include "testbench/command_tail_support.h"

namespace {

using tail_test::split;
using tail_test::tail_of;
using Texts = std::vector<std::string>;

struct TailCase : NamedCase {
    std::string tail;  // as typed after the program's name, leading blank included
    Texts texts;
};

class CommandTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(CommandTailTest, SplitsIntoTexts)
{
    EXPECT_EQ(split(tail_of(GetParam().tail)), GetParam().texts);
}

// For the backslash-backslash-quote case, the first backslash has no quote right after it and
// stays, while the second turns the quote into a literal one, leaving a backslash and a quote. The
// zero-byte case passes its length of 4, since a plain literal would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandTailTest,
    ::testing::Values(
        TailCase{{"Empty"}, "", {}},
        TailCase{{"OnlyBlanks"}, " \t  ", {}},
        TailCase{{"OneText"}, " AB", {"AB"}},
        TailCase{{"TwoTexts"}, " A B", {"A", "B"}},
        TailCase{{"RunsOfBlanksAndTabsAreOne"}, "  A \t\t B  ", {"A", "B"}},
        TailCase{{"QuotesKeepBlanks"}, " \"hello world\"", {"hello world"}},
        TailCase{{"QuotesKeepTabs"}, " \"a\tb\"", {"a\tb"}},
        TailCase{{"QuotedStretchInsideAWord"}, " ab\"c d\"e", {"abc de"}},
        TailCase{{"EmptyQuotesGiveNoText"}, " \"\" x \"\"", {"x"}},
        TailCase{{"EmptyQuotesInsideAWordVanish"}, " a\"\"b", {"ab"}},
        TailCase{{"QuotedBlankIsAText"}, " \" \"", {" "}},
        TailCase{{"UnclosedQuoteRunsToTheEnd"}, " \"unclosed  text", {"unclosed  text"}},
        TailCase{{"BackslashQuoteIsAQuote"}, " \\\"q\\\"", {"\"q\""}},
        TailCase{{"BackslashQuoteInsideQuotes"}, " \"x\\\"y z\"", {"x\"y z"}},
        TailCase{{"OtherBackslashIsItself"}, " a\\b c:\\dos\\", {"a\\b", "c:\\dos\\"}},
        TailCase{{"BackslashBackslashQuote"}, " \\\\\"", {"\\\""}},
        TailCase{{"CarriageReturnSeparates"}, " a\rb", {"a", "b"}},
        TailCase{{"CarriageReturnEndsAQuote"}, " \"a b\rc d\"", {"a b", "c", "d"}},
        TailCase{{"ZeroByteSeparates"}, std::string(" a\0b", 4), {"a", "b"}},
        TailCase{{"HighBytesUnchanged"}, " \x80\xFF\xE9t\xE9", {"\x80\xFF\xE9t\xE9"}}),
    by_name);

TEST(CommandTail, LengthAbove127ReadsNoFurtherThanThePsp)
{
    // Only 127 bytes follow the length byte, so larger values must act as 127.
    for (int length : {127, 128, 200, 255}) {
        auto tail = tail_of(std::string(127, 'x'), length, false);
        EXPECT_EQ(split(tail), Texts{std::string(127, 'x')}) << "length byte " << length;
    }
}

TEST(CommandTail, TailWithoutItsCarriageReturnEndsAtItsLength)
{
    // Length 6 covers the blank, "abc", a blank and "d"; with no carriage return written, only the
    // length can end the last text.
    auto tail = tail_of(" abc def", 6, false);  // the length byte cuts "ef"
    EXPECT_EQ(split(tail), (Texts{"abc", "d"}));
}

TEST(CommandTail, MostTextsFitTheirBuffers)
{
    std::string letters;
    Texts expected;
    for (int i = 0; i < 64; ++i) {
        letters += std::string(i ? " " : "") + char('a' + i % 26);
        expected.push_back(std::string(1, char('a' + i % 26)));
    }
    // 64 letters and 63 blanks fill the 127 bytes, the most texts that fit. The second check puts
    // a blank before the first 125 characters, which hold 63 letters.
    ASSERT_EQ(letters.size(), 127u);
    EXPECT_EQ(split(tail_of(letters)), expected);
    // Not " " + letters.substr(...): g++ 12 at -O3 warns falsely of overlap (-Wrestrict)
    // in operator+(const char*, std::string&&).
    EXPECT_EQ(split(tail_of(std::string(1, ' ').append(letters, 0, 125))).size(), 63u);
}

TEST(CommandTail, RandomTailsSplitAsTheRulesSay)
{
    // The fixed seed repeats the same sequence, so a reported round can be reproduced.
    std::mt19937 random(20261222);
    const std::string special = " \t\"\\\r\0ab";
    for (int round = 0; round < 200'000; ++round) {
        std::vector<std::uint8_t> tail(COMMAND_TAIL_SIZE);
        bool any_byte = round % 4 == 0;
        for (auto& b : tail) {
            b = any_byte ? std::uint8_t(random()) : std::uint8_t(special[random() % 8]);
        }
        // Every third round allows any length byte, including those above 127; the others stay
        // within 0 to 127.
        tail[0] = std::uint8_t(round % 3 == 0 ? random() : random() % 128);
        ASSERT_EQ(split(tail), tail_test::model_split(tail)) << "round " << round;
    }
}

}  // namespace
