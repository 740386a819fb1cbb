#include "Support.h"

#include "editor_core/model/Error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace editor_core::command {
namespace {

using namespace test_support;

std::string commandWith(std::string_view action) {
    return R"({"protocolVersion":1,"commandId":"c1","expectedRevision":"r1","action":)" + std::string(action) + "}";
}

// The error Command::decode throws; a failure of the test when it throws none.
Error decodeError(std::string_view text) {
    try {
        Command::decode(text);
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "decoding succeeded: " << text.substr(0, 200);
    return Error::cancelled();
}

std::string fromJsonMessage(std::string_view text) {
    return decodingMessage([&] { Command::from_json(text); });
}

TEST(CommandDecode, ObjectAndArrayFormsInAnyMemberOrderGiveTheSameCommand) {
    const Command expected{1, "c1", "r1", actions::Undo{}};
    EXPECT_EQ(Command::decode(commandWith(R"({"kind":"undo"})")), expected);
    EXPECT_EQ(Command::decode(R"({"action":{"kind":"undo"},"expectedRevision":"r1","commandId":"c1","protocolVersion":1})"),
              expected);
    EXPECT_EQ(Command::decode(" \t\r\n[1, \"c1\", \"r1\", [\"undo\"]]\n"), expected);
    // Any member of an undo or redo object is dropped unread, "edits" too.
    EXPECT_EQ(Command::decode(commandWith(R"({"edits":[1,{}],"kind":"undo","x":null})")), expected);
    EXPECT_EQ(Command::decode(commandWith(R"(["redo"])")).action, Action(actions::Redo{}));
}

TEST(CommandDecode, SourceActionsInBothFormsWithTheKindAnywhere) {
    model::SourceCue cue{{0, 1000}, {{"t1", "Hallo"}}};
    const Action import = actions::ImportSource{"run", 4294967295u, 18446744073709551615ull, {{"q1", cue}}};
    EXPECT_EQ(Command::decode(commandWith(R"({"runId":"run","generation":4294967295,"checkpoint":18446744073709551615,)"
                                          R"("cues":{"q1":{"range":{"startMs":0,"endMs":1000},"texts":{"t1":"Hallo"}}},"kind":"importSource"})"))
                  .action,
              import);
    EXPECT_EQ(Command::decode(commandWith(R"(["importSource","run",4294967295,18446744073709551615,{"q1":[[0,1000],{"t1":"Hallo"}]}])"))
                  .action,
              import);
    EXPECT_EQ(Command::decode(commandWith(R"(["replaceSource","r",1,2,{}])")).action,
              Action(actions::ReplaceSource{"r", 1, 2, {}}));
}

TEST(CommandDecode, EditsKeepTheirOrder) {
    const Command command = Command::decode(
        commandWith(R"({"kind":"edit","edits":[["deleteClip","b"],{"kind":11,"id":"a"},{"id":"c","kind":"deleteClip"}]})"));
    EXPECT_EQ(command.action, Action(actions::Edit{{edits::DeleteClip{"b"}, edits::DeleteClip{"a"}, edits::DeleteClip{"c"}}}));
}

// Record faults of the command and its action, reported by the record decoder itself (without the
// pre-pass, so repeated members reach it too). Only the message is compared here; positions below.
struct RecordFault {
    std::string text;
    std::string_view message;
};

class CommandRecordFaults : public ::testing::TestWithParam<RecordFault> {};

TEST_P(CommandRecordFaults, AreReportedWithTheirMessages) {
    const std::string text = fromJsonMessage(GetParam().text);
    EXPECT_EQ(text.substr(0, text.find(" at line ")), GetParam().message) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandRecordFaults,
    ::testing::Values(
        RecordFault{R"("x")", R"(invalid type: string "x", expected struct Command)"},
        RecordFault{R"([1,"c","r"])", "invalid length 3, expected struct Command with 4 elements"},
        RecordFault{R"([])", "invalid length 0, expected struct Command with 4 elements"},
        RecordFault{R"([1,"c","r",["undo"],{"anything":[]}])", "trailing characters"},
        RecordFault{R"([1,"c","r",["undo"],])", "trailing comma"},
        // The name is judged before its value is read, so a malformed value after it is never seen.
        RecordFault{R"({"extra":[1,}, "protocolVersion":1})",
                    "unknown field `extra`, expected one of `protocolVersion`, `commandId`, `expectedRevision`, `action`"},
        RecordFault{R"({"commandId":"a","commandId":"b"})", "duplicate field `commandId`"},
        RecordFault{R"({"protocolVersion":1,"action":{"kind":"undo"}})", "missing field `commandId`"},
        RecordFault{R"({"commandId":"c1","expectedRevision":"r1","action":["undo"]})", "missing field `protocolVersion`"},
        RecordFault{R"({"protocolVersion":1.0})", "invalid type: floating point `1.0`, expected u32"},
        RecordFault{R"({"protocolVersion":-1})", "invalid value: integer `-1`, expected u32"},
        RecordFault{R"({"protocolVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        RecordFault{R"({"protocolVersion":"1"})", R"(invalid type: string "1", expected u32)"},
        RecordFault{R"({"commandId":7})", "invalid type: integer `7`, expected a string"},
        // The action's kind: from the text, by name only.
        RecordFault{commandWith("5"), "invalid type: integer `5`, expected internally tagged enum Action"},
        RecordFault{commandWith(R"({"kind":"Undo"})"),
                    "unknown variant `Undo`, expected one of `edit`, `importSource`, `replaceSource`, `undo`, `redo`"},
        RecordFault{commandWith(R"({"kind":3})"), "invalid type: integer `3`, expected variant identifier"},
        RecordFault{commandWith(R"({"Kind":"undo"})"), "missing field `kind`"},
        RecordFault{commandWith("[]"), "missing field `kind`"},
        RecordFault{commandWith(R"({"kind":"undo","kind":"redo"})"), "duplicate field `kind`"},
        // The action's members, decoded from what was held.
        RecordFault{commandWith(R"(["undo",1])"), "invalid length 1, expected 0 elements in sequence"},
        RecordFault{commandWith(R"({"kind":"edit"})"), "missing field `edits`"},
        RecordFault{commandWith(R"({"kind":"edit","edits":{}})"), "invalid type: map, expected a sequence"},
        RecordFault{commandWith(R"({"kind":"edit","edits":[],"x":1})"), "unknown field `x`, expected `edits`"},
        RecordFault{commandWith(R"(["edit"])"), "invalid length 0, expected struct variant Action::Edit with 1 element"},
        RecordFault{commandWith(R"(["edit",[],[]])"), "invalid length 2, expected 1 element in sequence"},
        RecordFault{commandWith(R"(["importSource","r",1,2])"),
                    "invalid length 3, expected struct variant Action::ImportSource with 4 elements"},
        RecordFault{commandWith(R"(["replaceSource","r",1,2])"),
                    "invalid length 3, expected struct variant Action::ReplaceSource with 4 elements"},
        RecordFault{commandWith(R"(["importSource","r",1,2,{},null])"), "invalid length 5, expected 4 elements in sequence"},
        RecordFault{commandWith(R"({"kind":"importSource","runId":"r","generation":1,"checkpoint":2,"cues":{},"x":1})"),
                    "unknown field `x`, expected one of `runId`, `generation`, `checkpoint`, `cues`"},
        RecordFault{commandWith(R"({"kind":"importSource","runId":"r","generation":1,"cues":{}})"),
                    "missing field `checkpoint`"},
        RecordFault{commandWith(R"(["importSource","r",4294967296,2,{}])"), "invalid value: integer `4294967296`, expected u32"},
        RecordFault{commandWith(R"(["importSource","r",3.0,2,{}])"), "invalid type: floating point `3.0`, expected u32"},
        RecordFault{commandWith(R"(["importSource","r",1,-1,{}])"), "invalid value: integer `-1`, expected u64"},
        RecordFault{commandWith(R"(["importSource","r",1,2.0,{}])"), "invalid type: floating point `2.0`, expected u64"},
        RecordFault{commandWith(R"(["importSource","r",1,2,[]])"), "invalid type: sequence, expected a map"},
        RecordFault{commandWith(R"(["importSource",5,1,2,{}])"), "invalid type: integer `5`, expected a string"},
        // The second edit fails: the first one is dropped with the rest of the command.
        RecordFault{commandWith(R"(["edit",[["deleteClip","a"],["deleteClip"]]])"),
                    "invalid length 0, expected struct variant Edit::DeleteClip with 1 element"}));

// Where each failure is reported: faults of the action's members carry the position the command record
// reaches after the action value; faults of the kind carry the reader's position in the action itself.
TEST(CommandDecode, FailurePositions) {
    struct Case {
        std::string text;
        std::size_t line;
        std::size_t column;
    };
    const std::string action = R"({"kind":"edit","edits":[{"kind":"setText","id":"c1"}]})";
    const std::string notLast =
        R"({"action":)" + action + R"( , "protocolVersion":1,"commandId":"c","expectedRevision":"r"})";
    const std::string last = commandWith(action + "  \n");
    const std::string asArray = "[1,\"c\",\"r\",\n" + action + "  ]";
    const std::string kindFault = commandWith(R"({"x":1,"kind":"Undo","y":2})");
    const std::string missingKind = commandWith(R"({"x":1} )");
    const std::vector<Case> cases = {
        // After the action value and the blanks that follow it, at the comma.
        {notLast, 1, notLast.find(" , ") + 1},
        // The action is the last member: past the command's closing brace.
        {last, 2, 1},
        // Past the command's closing bracket, on the action's line.
        {asArray, 2, action.size() + 3},
        // Just after the unknown kind's closing quote.
        {kindFault, 1, kindFault.find(R"("Undo")") + 6},
        // Just after the action's closing brace.
        {missingKind, 1, missingKind.find("} ") + 1},
    };
    for (const Case& c : cases) {
        const std::string message = decodingMessage([&] { Command::from_json(c.text); });
        EXPECT_NE(message.find(" at line " + std::to_string(c.line) + " column " + std::to_string(c.column)),
                  std::string::npos)
            << c.text << " -> " << message;
    }
}

// Command::decode: the size bound first, then the pre-pass, the record and validation, each stopping at
// its first fault.
struct DecodeFault {
    std::string text;
    ErrorKind kind;
    std::string message;
    // When set, the failure's column is the end of the last occurrence of this piece of the text, and
    // the message ends with the position.
    std::string_view endsAt = {};
};

class CommandDecodeFaults : public ::testing::TestWithParam<DecodeFault> {};

TEST_P(CommandDecodeFaults, StopAtTheFirstFault) {
    const Error error = decodeError(GetParam().text);
    EXPECT_EQ(error.kind(), GetParam().kind) << GetParam().text;
    std::string expected = GetParam().message;
    if (!GetParam().endsAt.empty())
        expected += " at line 1 column " +
                    std::to_string(GetParam().text.rfind(GetParam().endsAt) + GetParam().endsAt.size());
    EXPECT_EQ(error.message(), expected) << GetParam().text;
}

std::string idOf(std::size_t bytes) { return std::string(bytes, 'i'); }

std::string editBatch(std::size_t count) {
    std::string edits;
    for (std::size_t i = 0; i < count; ++i)
        edits += std::string(i ? "," : "") + R"(["deleteClip","c"])";
    return commandWith(R"(["edit",[)" + edits + "]]");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandDecodeFaults,
    ::testing::Values(
        // The pre-pass reports syntax and repeated names anywhere before any member is decoded.
        DecodeFault{commandWith(R"({"kind":"undo"})") + "x", ErrorKind::invalid_project_json,
                    "JSON: trailing characters", "x"},
        DecodeFault{commandWith(R"({"kind":"edit","edits":[{"kind":"setTrackStyle","id":"t","style":{"bold":true,"bold":true}}]})"),
                    ErrorKind::invalid_project_json, "JSON: duplicate JSON key", R"("bold":true,"bold")"},
        DecodeFault{R"({"protocolVersion":2,"protocolVersion":1,"commandId":""})", ErrorKind::invalid_project_json,
                    "JSON: duplicate JSON key", R"(2,"protocolVersion")"},
        DecodeFault{R"({"protocolVersion":1e999})", ErrorKind::invalid_project_json,
                    "JSON: number out of range", "1e999"},
        DecodeFault{R"({"extra":[1,}, "protocolVersion":1})", ErrorKind::invalid_project_json,
                    "JSON: expected value", "[1,}"},
        DecodeFault{"", ErrorKind::invalid_project_json, "JSON: EOF while parsing a value at line 1 column 0"},
        // The record.
        DecodeFault{commandWith(R"({"kind":"edit","edits":[{"kind":"setText","id":"c1"}]})"),
                    ErrorKind::invalid_project_json, "JSON: missing field `text`", "]}}"},
        // Validation: the protocol first, then the two identifiers, then the batch.
        DecodeFault{R"({"protocolVersion":2,"commandId":"","expectedRevision":"","action":["edit",[]]})",
                    ErrorKind::unsupported_format, "unsupported command protocol"},
        DecodeFault{R"({"protocolVersion":4294967295,"commandId":"c","expectedRevision":"r","action":["undo"]})",
                    ErrorKind::unsupported_format, "unsupported command protocol"},
        DecodeFault{R"({"protocolVersion":1,"commandId":"","expectedRevision":"","action":["edit",[]]})",
                    ErrorKind::invalid_project, "invalid project or command: identifier"},
        DecodeFault{R"({"protocolVersion":1,"commandId":")" + idOf(129) + R"(","expectedRevision":"r","action":["undo"]})",
                    ErrorKind::invalid_project, "invalid project or command: identifier"},
        DecodeFault{R"({"protocolVersion":1,"commandId":"a\u0000b","expectedRevision":"r","action":["undo"]})",
                    ErrorKind::invalid_project, "invalid project or command: identifier"},
        DecodeFault{R"({"protocolVersion":1,"commandId":"c","expectedRevision":")" + idOf(129) + R"(","action":["undo"]})",
                    ErrorKind::invalid_project, "invalid project or command: identifier"},
        DecodeFault{R"({"protocolVersion":1,"commandId":"c","expectedRevision":"r","action":["edit",[]]})",
                    ErrorKind::invalid_project, "invalid project or command: batch size"},
        DecodeFault{editBatch(1'025), ErrorKind::invalid_project, "invalid project or command: batch size"}));

TEST(CommandDecode, LimitsThatPassValidation) {
    // 128 bytes of identifier, counted in bytes: 64 two-byte characters.
    std::string twoByte;
    for (int i = 0; i < 64; ++i)
        twoByte += "\xc3\xa9";
    const Command command = Command::decode(
        R"({"protocolVersion":1,"commandId":")" + idOf(128) + R"(","expectedRevision":")" + twoByte + R"(","action":["undo"]})");
    EXPECT_EQ(command.commandId.size(), 128u);
    EXPECT_EQ(std::get<actions::Edit>(Command::decode(editBatch(1'024)).action).edits.size(), 1'024u);
    // The other actions have no count rule here.
    EXPECT_NO_THROW(Command::decode(commandWith(R"(["importSource","r",1,2,{}])")));
}

// The input bound is tested on the text's length before anything is read: a command padded with blanks to
// exactly the limit decodes; one byte more is refused, even though it is the same command.
TEST(CommandDecode, InputSizeBoundAtTheLimitAndOneBytePast) {
    std::string text = commandWith(R"({"kind":"undo"})");
    text.resize(max_command_bytes, ' ');
    EXPECT_EQ(Command::decode(text).action, Action(actions::Undo{}));
    text.push_back(' ');
    const Error error = decodeError(text);
    EXPECT_EQ(error.kind(), ErrorKind::resource_limit);
    EXPECT_EQ(error.payload(), "command bytes");
    // Not even read: a broken text past the bound reports the bound, not its syntax.
    EXPECT_EQ(decodeError(std::string(max_command_bytes + 1, '{')).kind(), ErrorKind::resource_limit);
}

// The written form holds every optional member and the writer's own number forms, so a text inside the
// input bound can still be refused once written: a patch given as [] is written with nine members.
TEST(CommandDecode, WrittenFormIsBoundedToo) {
    const std::string edit = R"(["patchStyle",[2],{}])";
    std::string edits;
    for (std::size_t i = 0; i < 1'024; ++i)
        edits += std::string(i ? "," : "") + edit;
    // The counted length is the length of the written text: the count drops the text after every edit.
    const std::string head = R"({"protocolVersion":1,"commandId":"c","expectedRevision":"r","action":["edit",[)";
    const std::string tail = "]]}";
    Command command = Command::decode(head + edits + tail);
    const std::size_t written = command.serialized_size();
    ASSERT_EQ(written, command.serialize().size());
    ASSERT_LT(written, max_command_bytes);

    // One setText carrying a text sized so the written command is exactly at the bound, then one past.
    auto& batch = std::get<actions::Edit>(command.action).edits;
    batch.back() = edits::SetText{"c", ""};
    const std::size_t base = command.serialized_size();
    std::get<edits::SetText>(batch.back()).text.assign(max_command_bytes - base, 'x');
    ASSERT_EQ(command.serialized_size(), max_command_bytes);
    EXPECT_NO_THROW(command.validate());
    std::get<edits::SetText>(batch.back()).text.push_back('x');
    try {
        command.validate();
        ADD_FAILURE() << "validated a command written past the bound";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::resource_limit);
        EXPECT_EQ(error.payload(), "command bytes");
    }
}

// A command whose text fits but whose written form does not: short array forms of clips are written as
// full objects with every member.
TEST(CommandDecode, TextWithinTheBoundWhoseWrittenFormIsNot) {
    std::string clips;
    std::size_t count = 0;
    // Each clip is written almost three times as long as it is given, so half the bound is plenty.
    while (clips.size() < max_command_bytes / 2) {
        clips += (count ? "," : "") + ("\"" + std::to_string(count) + R"(":["t",["manual","",[0,1]],null,null])");
        ++count;
    }
    const std::string text = commandWith(R"(["edit",[["replaceSubtitles",{},[],{)" + clips + "}]]]");
    ASSERT_LE(text.size(), max_command_bytes);
    const Error error = decodeError(text);
    EXPECT_EQ(error.kind(), ErrorKind::resource_limit);
    EXPECT_EQ(error.payload(), "command bytes");
}

} // namespace
} // namespace editor_core::command
