/*
 * Exercises NativeProject, NativePermit and the free functions against the scripted core. Each
 * fixture test starts from a fresh fake, drives a call through core, and compares the recorded
 * names, handles and argument bytes, or the lifted result or exception, with bytes put together by
 * the big-endian helpers. The fixture's destructor then checks that the buffers balance, so
 * failing calls are held to the same ownership rules as successful ones. The last test uses the
 * linked core instead of the fake.
 */
#include "app/editor-kit/NativeBindings.h"

#include "FakeCore.h"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::editor {
namespace {

using testing::fake;
using testing::FakeState;

// Casting to unsigned before the shift keeps sign bits out of it. As an example, 3 becomes the
// bytes 00 00 00 03.
std::string be32(std::int32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((static_cast<std::uint32_t>(value) >> shift) & 0xff));
    return out;
}

std::string be64(std::uint64_t value) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    return out;
}

// The layout is the variant index, then the code and the detail, each behind a four-byte length.
// For "closed" and "detail" that makes 4 + 4 + 6 + 4 + 6 = 24 bytes.
std::string errorBytes(std::int32_t index, const std::string& code, const std::string& detail) {
    return be32(index) + be32(static_cast<std::int32_t>(code.size())) + code +
           be32(static_cast<std::int32_t>(detail.size())) + detail;
}

class NativeBindings : public ::testing::Test {
protected:
    NativeBindings() { fake = FakeState(); }
    // Runs after the test body's locals are destroyed, so buffers used while releasing projects
    // and permits are counted as well.
    ~NativeBindings() override { EXPECT_EQ(fake.liveBuffers, 0) << "a buffer was leaked or freed twice"; }

    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& call : fake.calls)
            all.push_back(call.name);
        return all;
    }

    // Every test gets its own core, so a contract check done in one test does not carry over to
    // the next.
    NativeCore core{testing::fakeFunctions()};
};

TEST_F(NativeBindings, ArgumentsAreLoweredInOrderAndCloneHandlesFirst) {
    auto project = NativeProject::open("/p", core);
    ASSERT_EQ(project->handle(), 100u);
    fake.calls.clear();
    fake.resultBytes = "{}";

    EXPECT_EQ(project->executeJson("", std::nullopt, nullptr), "{}");
    ASSERT_EQ(fake.calls.back().name, "execute");
    EXPECT_EQ(fake.calls.back().handle, 1100u); // the clone, never the object's own reference
    // A plain string travels as its bare bytes, without a length. An absent optional is a single
    // zero byte.
    EXPECT_EQ(fake.calls.back().arguments, (std::vector<std::string>{"", std::string(1, '\0'), std::string(1, '\0')}));

    auto permit = std::make_shared<NativePermit>(core);
    // Cleared only after the permit exists, because its constructor records permit_new, which
    // would spoil the expected order.
    fake.calls.clear();
    project->executeJson("{\"a\":1}", std::string(), permit);
    EXPECT_EQ(names(), (std::vector<std::string>{"project_clone", "permit_clone", "execute"}));
    // A present optional starts with 01. The empty string adds a zero length, five bytes in all,
    // which keeps it distinct from an absent one; the permit adds its cloned handle in eight
    // bytes, 101 + 2000 = 2101.
    EXPECT_EQ(fake.calls.back().arguments,
              (std::vector<std::string>{"{\"a\":1}", std::string("\x01") + be32(0), "\x01" + be64(permit->handle() + 2000)}));

    project->executeJson("c", std::string("xyz"), nullptr);
    // Inside an optional the string does carry its length: 01, then 00 00 00 03, then the three
    // letters.
    EXPECT_EQ(fake.calls.back().arguments[1], "\x01" + be32(3) + "xyz");

    fake.calls.clear();
    NativeProject::create("/new", "{\"doc\":1}", std::nullopt, core);
    // Looks at the first call, not the last, because the returned project is dropped at the end of
    // the statement and records its own project_free.
    EXPECT_EQ(fake.calls.front().arguments,
              (std::vector<std::string>{"/new", "{\"doc\":1}", std::string(1, '\0')}));
}

TEST_F(NativeBindings, StatusesAreCheckedInOrderAndErrorsMapped) {
    struct Case {
        const char* name;
        std::int8_t code;
        std::string error;
        std::function<void(const std::exception_ptr&)> expect;
    };
    // The returned check captures by copy, since it outlives the arguments it was built from. An
    // empty text means that the message is not compared.
    const auto internal = [](NativeInternalError::Case expected, std::string text = {}) {
        return [=](const std::exception_ptr& thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const NativeInternalError& error) {
                EXPECT_EQ(error.value(), expected);
                if (!text.empty()) {
                    EXPECT_EQ(error.errorDescription(), text);
                }
            } catch (...) {
                ADD_FAILURE() << "another error";
            }
        };
    };
    // Status 1 carries a structured error and status 2 plain text. The truncated case keeps 12 of
    // 24 bytes: the index, the length 6 and only "clos", so reading the code runs past the end.
    // The byte ff is not valid UTF-8 and comes back as the replacement character ef bf bd.
    const Case cases[] = {
        {"core error", 1, errorBytes(1, "track_locked", "Track is locked"),
         [](const std::exception_ptr& thrown) {
             try {
                 std::rethrow_exception(thrown);
             } catch (const EditorError& error) {
                 EXPECT_EQ(error, EditorError("track_locked", "Track is locked"));
                 EXPECT_EQ(error.errorDescription(),
                           "EditorError.Failure(code: \"track_locked\", detail: \"Track is locked\")");
             } catch (...) {
                 ADD_FAILURE() << "another error";
             }
         }},
        {"variant index 2", 1, errorBytes(2, "x", "y"), internal(NativeInternalError::Case::unexpectedEnumCase)},
        {"bytes after the error", 1, errorBytes(1, "x", "y") + "!",
         internal(NativeInternalError::Case::incompleteData,
                  "The buffer still has data after lifting its containing value")},
        {"truncated error", 1, errorBytes(1, "closed", "detail").substr(0, 12),
         internal(NativeInternalError::Case::bufferOverflow,
                  "Reading the requested value would read past the end of the buffer")},
        {"panic with message", 2, "argument \xff unreadable",
         internal(NativeInternalError::Case::corePanic, "argument \xef\xbf\xbd unreadable")},
        {"panic without message", 2, "",
         internal(NativeInternalError::Case::corePanic, "The editor core panicked without a message")},
        {"unknown status", 9, "", internal(NativeInternalError::Case::unexpectedCallStatusCode)},
    };
    // Opened while the scripted status is still 0; inside the loop the open itself would fail.
    auto project = NativeProject::open("/p", core);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.code = c.code;
        fake.errorBytes = c.error;
        std::exception_ptr thrown;
        try {
            project->snapshotJson();
        } catch (...) {
            thrown = std::current_exception();
        }
        // Must stop the test here, because the checks rethrow the pointer and rethrowing a null
        // one is undefined.
        ASSERT_TRUE(thrown);
        c.expect(thrown);
        // Checked per case so that a leak is reported under the case that caused it, not just at
        // the end of the test.
        EXPECT_EQ(fake.liveBuffers, 0);
    }
}

TEST_F(NativeBindings, ResultsAreLiftedAndReleased) {
    auto project = NativeProject::open("/p", core);
    // The text null is passed through as four characters and is not turned into an absent value.
    fake.resultBytes = "null";
    EXPECT_EQ(project->metadataJson("k"), "null");
    EXPECT_EQ(readProjectMetadata("/p", "k", core), "null");
    EXPECT_EQ(fake.calls.back().arguments, (std::vector<std::string>{"/p", "k"}));
    fake.nullResult = true;
    EXPECT_EQ(project->snapshotJson(), "");
    fake.nullResult = false;

    struct Case {
        std::string bytes;
        std::vector<std::int64_t> values;
        bool fails;
    };
    // The bytes are a four-byte count followed by eight bytes per value; -5 travels as its two's
    // complement. The failing rows have one byte left over, and a count of 2 with only one value
    // behind it.
    const Case cases[] = {
        {be32(0), {}, false},
        {be32(2) + be64(1) + be64(static_cast<std::uint64_t>(-5)), {1, -5}, false},
        {be32(1) + be64(1) + "x", {}, true},
        {be32(2) + be64(1), {}, true},
    };
    for (const auto& c : cases) {
        fake.resultBytes = c.bytes;
        if (c.fails) {
            EXPECT_THROW(project->writeMetadataBatchJson("[]"), NativeInternalError);
        } else {
            EXPECT_EQ(project->writeMetadataBatchJson("[]"), c.values);
        }
    }
    fake.resultNumber = 42;
    EXPECT_EQ(project->writeMetadataJson("{}"), 42);
}

TEST_F(NativeBindings, ContractIsCheckedOnceAndHandlesAreReleased) {
    {
        auto project = NativeProject::open("/p", core);
        auto permit = std::make_shared<NativePermit>(core);
        project->invalidate();
        permit->invalidate();
        project->closeStore();
        // Drops everything recorded so far, so only the calls made by the destructors at the end
        // of this scope remain.
        fake.calls.clear();
    }
    EXPECT_EQ(fake.contractChecks, 1);
    // Locals are destroyed in reverse order of declaration, hence the permit before the project.
    EXPECT_EQ(names(), (std::vector<std::string>{"permit_free", "project_free"}));

    fake.calls.clear();
    { NativeProject empty{NativeProject::NoHandle{}}; }
    { NativePermit empty{NativePermit::NoHandle{}}; }
    // Objects built without a handle own nothing, so their destructors must not call the core.
    EXPECT_TRUE(fake.calls.empty());

    fake.code = 1;
    fake.errorBytes = errorBytes(1, "already_exists", "A file exists");
    EXPECT_THROW(NativeProject::create("/p", "{}", std::nullopt, core), EditorError);
}

using NativeBindingsDeathTest = NativeBindings;

// EXPECT_DEATH runs its statement in a child process, so the parent's core stays unchecked and can
// serve all three cases. The threadsafe style starts the child by running the test binary again up
// to that statement.
TEST_F(NativeBindingsDeathTest, MismatchesAndCancellationEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake.contract = kExpectedContractVersion + 1;
    EXPECT_DEATH(NativeProject::open("/p", core), "contract version mismatch");
    fake = FakeState();
    // Flipping one bit of the last entry guarantees a difference and shows that the comparison
    // reaches the end of the list.
    fake.checksums[13] ^= 1;
    EXPECT_DEATH(NativeProject::open("/p", core), "checksum mismatch");
    // The checksums must match again, or the open would end on the mismatch before it got to the
    // scripted status.
    fake = FakeState();
    fake.code = 3;
    EXPECT_DEATH(NativeProject::open("/p", core), "cancellation is not supported");
}

TEST(NativeCoreReal, TheLinkedCorePassesTheContractCheck) {
    EXPECT_EQ(NativeCore::real().outcome(), NativeCore::Outcome::success);
}

} // namespace
} // namespace kivo::editor
