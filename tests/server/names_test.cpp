// The board's names: what each becomes, which are one name, and which are none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/names.h"

namespace {

std::string key_of(const std::string& name)
{
    const std::optional<Name> read = read_name(name);
    EXPECT_TRUE(read) << name;
    return read ? read->key : "";
}

TEST(Names, WhatEachNameBecomesOrWhyItIsNone)
{
    struct Case {
        std::string sent;
        std::optional<std::string> shown; // nullopt: refused
    };
    const Case cases[] = {
        {"ann", "ann"},
        {"Ann", "Ann"},
        {" ann", "ann"},
        {"ann ", "ann"},
        {"  ann  bob   ", "ann bob"},
        {"a_b-c.d 7", "a_b-c.d 7"},
        {"...", "..."},
        {"Zo\u00eb", "Zo\u00eb"},
        {"\u65e5\u672c", "\u65e5\u672c"},                     // 日本
        {"\u0395\u03bb\u03ad\u03bd\u03b7", "\u0395\u03bb\u03ad\u03bd\u03b7"}, // Ελένη
        {"\u0645\u0631\u064a\u0645", "\u0645\u0631\u064a\u0645"}, // مريم, right to left
        {"\u0928\u092e\u0938\u094d\u0924\u0947", "\u0928\u092e\u0938\u094d\u0924\u0947"}, // marks
        {"\u0661\u0662", "\u0661\u0662"},                     // digits of another script
        // A decomposed accent is composed: one name, one character.
        {"Rene\u0301e", "Ren\u00e9e"},
        {"\u1100\u1161", "\uac00"}, // Hangul jamo composed into one syllable
        // 20 characters, counted once composed and trimmed; 21 is one too many.
        {std::string(20, 'a'), std::string(20, 'a')},
        {"  " + std::string(20, 'a') + "  ", std::string(20, 'a')},
        {std::string(21, 'a'), std::nullopt},
        {std::string(10, 'a') + "  " + std::string(10, 'a'), std::nullopt},
        {[] { std::string s; for (int i = 0; i < 20; ++i) s += "e\u0301"; return s; }(),
         [] { std::string s; for (int i = 0; i < 20; ++i) s += "\u00e9"; return s; }()},
        // Nothing to see.
        {"", std::nullopt},
        {" ", std::nullopt},
        {"     ", std::nullopt},
        {"\u3164", std::nullopt},       // Hangul filler, a letter that shows nothing
        {"ann\u3164", std::nullopt},
        {"\u115f", std::nullopt},
        {"\u1160", std::nullopt},
        {"\uffa0", std::nullopt},
        {"an\u200bn", std::nullopt},    // zero width space
        {"an\u00adn", std::nullopt},    // soft hyphen
        {"ann\u202e", std::nullopt},    // right-to-left override
        {"ann\ufe0f", std::nullopt},    // variation selector
        {"\u2800", std::nullopt},       // blank Braille pattern
        // Spaces other than the space, marks on nothing, and other signs.
        {"ann\u00a0bob", std::nullopt},
        {"ann\tbob", std::nullopt},
        {"ann\u3000bob", std::nullopt},
        {"\u0301ann", std::nullopt},
        {"ann \u0301", std::nullopt},
        {"1\u0301", std::nullopt},
        {"ann!", std::nullopt},
        {"<b>", std::nullopt},
        {"\U0001F600", std::nullopt},   // an emoji
        {std::string("an\0n", 4), std::nullopt},
        // Bytes that are not UTF-8.
        {"\xff", std::nullopt},
        {"ann\xc3", std::nullopt},
        {"\xc0\xa0", std::nullopt},     // an overlong space
        {"\xed\xa0\x80", std::nullopt}, // a surrogate
    };
    for (const Case& c : cases) {
        const std::optional<Name> name = read_name(c.sent);
        ASSERT_EQ(name.has_value(), c.shown.has_value()) << "\"" << c.sent << "\"";
        if (name) {
            EXPECT_EQ(name->shown, *c.shown) << c.sent;
        }
    }
}

TEST(Names, NamesThatLookTheSameAreOne)
{
    const std::string ann = key_of("ann");
    for (const char* same : {"Ann", "ANN", " ann ", "\u0430nn" /* Cyrillic a */,
                             "\u0391NN" /* Greek capital alpha */})
        EXPECT_EQ(key_of(same), ann) << same;
    EXPECT_NE(key_of("anne"), ann);
    EXPECT_NE(key_of("ann bob"), key_of("annbob"));
    EXPECT_EQ(key_of("ann  bob"), key_of("ann bob"));
    EXPECT_EQ(key_of("Ren\u00e9e"), key_of("RENE\u0301E"));
    EXPECT_NE(key_of("Renee"), key_of("Ren\u00e9e"));
    // A digit that passes for a letter, in either case.
    EXPECT_EQ(key_of("B0B"), key_of("bob"));
    EXPECT_EQ(key_of("ann1"), key_of("annl"));
    // Other scripts keep names of their own.
    EXPECT_NE(key_of("\u65e5\u672c"), key_of("\u65e5\u7523"));
    EXPECT_EQ(key_of("\u0395\u03bb\u03ad\u03bd\u03b7"), key_of("\u0395\u039b\u0388\u039d\u0397"));
}

TEST(Names, ManyThreadsReadNamesAtOnce)
{
    const std::string expected = key_of("\u0430nn");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::optional<Name> name = read_name(i % 2 ? "ANN" : "\u0430nn");
                wrong[t] += !name || name->key != expected;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
