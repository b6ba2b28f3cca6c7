/*
 * Checks a set of small helpers: reading versions and comparing them, taking the default locale
 * from the environment, and deriving a password from a key and data. Where a helper reports a
 * problem through the log and not by an exception, a recording log is installed and its texts are
 * compared. The locale tests change environment variables of the whole process, so their fixture
 * saves these and puts them back.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "framework/log.h"
#include "framework/utility.h"
#include "support/recording_log.h"

namespace {

TEST(utility_parse_version_test, major_and_minor_of_the_first_two_pieces) {
    // Pieces after the second are not read, so "1.2.x.y" still gives 1 and 2. A sign is accepted
    // on either number, and the last row uses both ends of the int range.
    const std::pair<std::string, std::pair<int, int>> good[] = {
        {"11.1", {11, 1}},
        {"11.1.8.0", {11, 1}},
        {"0.0", {0, 0}},
        {"1.2.", {1, 2}},
        {"1.2.x.y", {1, 2}},
        {"+3.-4", {3, -4}},
        {"2147483647.-2147483648", {2147483647, -2147483648}},
    };
    for (const auto& [text, version] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(cf_parse_version(text), version);
    }

    // Both pieces must be whole decimal numbers that fit an int: 2147483648 is one too large, and
    // a space before or after is refused as well.
    for (const std::string text : {"11", "11.x", "", ".", "1.", ".1", "1..2", "a.b", " 1.2", "1.2 ",
                                   "1.2147483648", "0x1.2", "1e2.0", "-.1", "1.+"}) {
        SCOPED_TRACE(text);
        try {
            cf_parse_version(text);
            ADD_FAILURE() << "parsed";
        } catch (const std::runtime_error& e) {
            // The message repeats the refused text unchanged.
            EXPECT_EQ(e.what(), "Invalid version format: " + text);
        }
    }
}

TEST(utility_component_compatibility_test, same_major_and_minor_are_compatible) {
    auto log = test::recording_log_t::install();
    log->clear();
    EXPECT_TRUE(cf_check_component_compatibility("11.1.8", "11.1.0.2"));
    EXPECT_FALSE(cf_check_component_compatibility("11.1", "11.2"));
    EXPECT_FALSE(cf_check_component_compatibility("12.1", "11.1"));
    EXPECT_TRUE(log->records().empty());

    // A version that cannot be read does not block anything, but it is logged.
    EXPECT_TRUE(cf_check_component_compatibility("11", "11.1"));
    EXPECT_EQ(log->texts(cf_log_debug),
              std::vector<std::string>{
                  "Cannot check component compatibility: Invalid version format: 11"});
}

// Saves and restores the three locale variables around each test.
class utility_default_locale_test : public ::testing::Test {
protected:
    // The order is the one in which the variables are consulted, and the arrays of three below use
    // the same positions.
    static constexpr const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};

    void SetUp() override {
        // The value is copied because a later setenv may invalidate the pointer from getenv. An
        // unset variable stays nullopt, which keeps it apart from one that is set but empty, so
        // TearDown can restore either state.
        for (int i = 0; i < 3; ++i)
            if (const char* value = std::getenv(names[i]))
                saved_[i] = value;
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) {
            if (saved_[i])
                ::setenv(names[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(names[i]);
        }
    }

    // nullopt removes the variable.
    static void set_environment(const std::optional<std::string> (&values)[3]) {
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                ::setenv(names[i], values[i]->c_str(), 1);
            else
                ::unsetenv(names[i]);
        }
    }

    static void expect_all_c() {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            // EXPECT_STREQ accepts a null pointer, so a variable that is missing is reported as a
            // failure and does not crash the test.
            EXPECT_STREQ(value, "C") << name;
        }
    }

    std::optional<std::string> saved_[3];
};

TEST_F(utility_default_locale_test, first_non_empty_variable_names_it_and_all_become_c) {
    struct case_t {
        std::optional<std::string> env[3];  // LC_ALL, LC_CTYPE, LANG
        std::string locale;
    };
    // In the second row all three are set and LC_ALL wins. In the first only LANG is set, yet the
    // other two must exist afterwards with the value "C".
    const case_t cases[] = {
        {{std::nullopt, std::nullopt, "de_DE.UTF-8"}, "de_DE.UTF-8"},
        {{"fr_FR.UTF-8", "ru_RU.KOI8-R", "de_DE.UTF-8"}, "fr_FR.UTF-8"},
        {{"", "ru_RU.KOI8-R", "de_DE.UTF-8"}, "ru_RU.KOI8-R"},
        {{"", "", "POSIX"}, "POSIX"},
    };
    auto log = test::recording_log_t::install();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        set_environment(c.env);
        log->clear();
        EXPECT_EQ(cf_take_default_locale(), c.locale);
        expect_all_c();
        EXPECT_TRUE(log->records().empty());
    }
}

TEST_F(utility_default_locale_test, none_set_falls_back_to_c_with_a_warning) {
    auto log = test::recording_log_t::install();
    // One round removes all three variables and the other sets them all to empty; both must give
    // the same result.
    for (const auto& env : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const std::optional<std::string> values[3] = {env, env, env};
        set_environment(values);
        // Each round must produce exactly one warning, so the record of the round before is
        // dropped.
        log->clear();
        EXPECT_EQ(cf_take_default_locale(), "C");
        expect_all_c();
        EXPECT_EQ(log->texts(cf_log_warning),
                  std::vector<std::string>{"Unable to get default locale: LC_ALL, LC_CTYPE and "
                                           "LANG variables are not set, assuming \"C\""});
    }
}

TEST(utility_compute_password_test, first_six_bytes_of_the_keyed_digest_in_base64) {
    // Six bytes are 48 bits, which base64 writes as exactly eight characters with no padding, so
    // the expected passwords are eight characters long.
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"97yD9DBT", {"key", "The quick brown fox jumps over the lazy dog"}},
        {"W9zBRr9g", {"Jefe", "what do ya want for nothing?"}},
        {"thNnmggU", {"", ""}},
    };
    for (const auto& [password, input] : cases) {
        const auto& [key, data] = input;
        SCOPED_TRACE(key);
        // The key goes in as pointer and length, so its end is not marked by a NUL.
        EXPECT_EQ(cf_compute_password(key.data(), key.size(), data), password);
    }
}

}  // namespace
