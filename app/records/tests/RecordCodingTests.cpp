/*
 * Runs the record coding end to end on Clip, a record that holds text, a UUID, an optional, a list
 * of Span records, a map and a flag. The first test compares whole output texts and reads them
 * back, the second tries numbers at the edges of their types, and the third feeds faulty texts and
 * checks the code and path of each error. The members() lists supply the keys and their order, so
 * changing one changes the expected texts and which fault is met first.
 */
#include "app/records/RecordCoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace kivo;
using records::Json;

namespace {

// Nested in Clip's list so that error paths get an index. Its keys are not in alphabetical order
// either, which shows whether sorting reaches nested objects.
struct Span {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    static constexpr auto members() {
        return std::tuple{records::Member{"startMs", &Span::startMs}, records::Member{"endMs", &Span::endMs}};
    }
    friend bool operator==(const Span& a, const Span& b) { return records::membersEqual(a, b); }
};

// Members listed out of key order, so that the written order shows which order was kept.
struct Clip {
    std::string title;
    base::Uuid id;
    // The one member whose key may be missing or null without an error.
    std::optional<double> gain;
    std::vector<Span> spans;
    std::map<std::string, std::uint32_t> counts;
    bool hidden = false;
    static constexpr auto members() {
        return std::tuple{records::Member{"title", &Clip::title}, records::Member{"id", &Clip::id},
                          records::Member{"gain", &Clip::gain}, records::Member{"spans", &Clip::spans},
                          records::Member{"counts", &Clip::counts}, records::Member{"hidden", &Clip::hidden}};
    }
    friend bool operator==(const Clip& a, const Clip& b) { return records::membersEqual(a, b); }
};

// The values are picked for what they show: "ë" must come out unescaped, the lower-case UUID comes
// out in upper case, 0.5 is exact in binary, and the false flag must still be written.
Clip sample() {
    Clip clip;
    clip.title = "Zoë";
    clip.id = *base::Uuid::parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
    clip.gain = 0.5;
    clip.spans = {{0, 1000}, {1000, 2500}};
    // Given as b then a, but std::map sorts its keys, so both output forms show a first.
    clip.counts = {{"b", 2}, {"a", 1}};
    return clip;
}

} // namespace

TEST(RecordCoding, WritesMembersInListOrderOrSortedAndReadsThemBack) {
    const Clip clip = sample();
    const std::string ordered = records::dump(records::write(clip));
    EXPECT_EQ(ordered, R"({"title":"Zoë","id":"6BA7B812-9DAD-11D1-80B4-00C04FD430C8","gain":0.5,)"
                       R"("spans":[{"startMs":0,"endMs":1000},{"startMs":1000,"endMs":2500}],"counts":{"a":1,"b":2},)"
                       R"("hidden":false})");
    // Converting to Json sorts the keys at each level: endMs now precedes startMs inside the
    // spans.
    EXPECT_EQ(records::dumpSorted(Json(records::write(clip))),
              R"({"counts":{"a":1,"b":2},"gain":0.5,"hidden":false,"id":"6BA7B812-9DAD-11D1-80B4-00C04FD430C8",)"
              R"("spans":[{"endMs":1000,"startMs":0},{"endMs":2500,"startMs":1000}],"title":"Zoë"})");
    EXPECT_EQ(records::decode<Clip>(ordered), clip);

    // An absent optional is left out, and reads back absent whether missing or null.
    Clip without = clip;
    without.gain.reset();
    // Searching the whole text works because no other key or value in the sample contains "gain".
    EXPECT_EQ(records::dump(records::write(without)).find("gain"), std::string::npos);
    Json withNull = Json(records::write(without));
    withNull["gain"] = nullptr;
    // A key that no member names must not make the read fail.
    withNull["unknown"] = "ignored";
    Clip read;
    records::read(withNull, read);
    EXPECT_EQ(read, without);
}

TEST(RecordCoding, NumbersKeepTheirValueAndWholeDoublesLoseTheirFraction) {
    EXPECT_EQ(records::dump(records::write(2.0)), "2");
    EXPECT_EQ(records::dump(records::write(-0.25)), "-0.25");
    EXPECT_EQ(records::dump(records::write(-3.0)), "-3");
    // 1e19 lies between 2^63 and 2^64, so it is written as an unsigned integer. 1e20 on the next
    // line fits neither integer type and keeps its exponent.
    EXPECT_EQ(records::dump(records::write(1e19)), "10000000000000000000");
    EXPECT_EQ(records::dump(records::write(1e20)), "1e+20");
    EXPECT_EQ(records::decode<double>("2"), 2.0);
    EXPECT_EQ(records::decode<std::int64_t>("3.0"), 3);
    // The limits must be read as integers: as a double this one would round up to 2^63 and be
    // refused.
    EXPECT_EQ(records::decode<std::int64_t>("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(records::decode<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(records::decode<std::uint32_t>("4294967295"), std::numeric_limits<std::uint32_t>::max());
    // Caught by hand, since EXPECT_THROW alone would not let the error's code be checked.
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        try {
            (void)records::write(bad);
            ADD_FAILURE() << "a non-finite number was written";
        } catch (const records::EncodingError& error) {
            EXPECT_EQ(error.code(), "invalid_value");
        }
    }
    // The byte 0xff occurs nowhere in UTF-8, so dump's strict handler refuses it.
    EXPECT_THROW(records::dump(records::write(std::string("\xff"))), records::EncodingError);
}

TEST(RecordCoding, AFailedReadSaysWhatAndWhereNeverTheValue) {
    struct Case {
        const char* name;
        std::string text;
        const char* code;
        const char* path;
    };
    // A valid id for the cases whose fault lies in a later member. Without it they would stop at
    // key_not_found for "id".
    const std::string id = R"("id":"6ba7b812-9dad-11d1-80b4-00c04fd430c8")";
    // Members are read in list order and the first fault ends the read, so a text need only be
    // valid up to its fault: {"title":7} lacks every other required key yet reports title. An
    // empty path means the fault is in the text as a whole. In the last case 9223372036854775808
    // is 2^63, one more than an int64 holds.
    const std::vector<Case> cases = {
        {"not JSON", "{", "data_corrupted", ""},
        {"not an object", "[]", "type_mismatch", ""},
        {"a required key missing", R"({"title":"a","spans":[],"counts":{},"hidden":true})", "key_not_found", "id"},
        {"a required value null", R"({"title":null})", "value_not_found", "title"},
        {"a wrong type", R"({"title":7})", "type_mismatch", "title"},
        {"a UUID that is not one", R"({"title":"a","id":"secret-token"})", "data_corrupted", "id"},
        {"inside a list", R"({"title":"a",)" + id + R"(,"spans":[{"startMs":0,"endMs":1},{"startMs":1.5,"endMs":2}]})",
         "data_corrupted", "spans[1].startMs"},
        {"inside a map", R"({"title":"a",)" + id + R"(,"spans":[],"counts":{"a":-1}})", "data_corrupted", "counts.a"},
        {"an integer out of range", R"({"title":"a",)" + id + R"(,"spans":[{"startMs":9223372036854775808,"endMs":1}]})",
         "data_corrupted", "spans[0].startMs"},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, as all the cases share the same checks.
        SCOPED_TRACE(c.name);
        try {
            (void)records::decode<Clip>(c.text);
            ADD_FAILURE() << "read";
        } catch (const records::DecodingError& error) {
            EXPECT_EQ(error.code(), c.code);
            // Made a std::string so that characters are compared, not pointers.
            EXPECT_EQ(std::string(error.diagnosticCode().data()), c.code);
            EXPECT_EQ(error.path(), c.path);
            // The UUID case carries this text as its bad value, so it would show up here if the
            // message quoted what was read.
            EXPECT_EQ(std::string(error.what()).find("secret-token"), std::string::npos) << error.what();
        }
    }
}
