/*
 * Converts the store's records to and from JSON text. Reading goes through decode_whole and
 * read_record, which hands a lambda the index of each member found in a static shape; writing goes
 * through one write function per record, which larger records reuse for their nested parts. The
 * serialize overloads wrap those writers and return the finished text. Receipts and summaries are
 * stored in the database in this form and read back, so their writers and shapes must agree on
 * member names.
 */
#include "editor_core/store/Records.h"

#include "editor_core/json/Record.h"
#include "editor_core/model/Decode.h"
#include "editor_core/model/Encode.h"

namespace editor_core::store {
namespace {

using json::JsonWriter;
using json::Reader;

// A name's position here is the member number that Receipt::from_json switches on, so "changed"
// arrives as 2. Reordering this list without the switch would put values into the wrong fields.
constexpr std::string_view receipt_members[] = {"revision", "sequence", "changed", "canUndo", "canRedo"};
// The element count in the second text is written by hand and has to follow the list above.
constexpr json::RecordShape receipt_shape{"struct Receipt", "struct Receipt with 5 elements", receipt_members};

// Indexes the switch in ProjectSummary::from_json, where "media" is member 2 and "clipCount" falls
// to the default case.
constexpr std::string_view summary_members[] = {"projectId", "name", "media", "revision", "sequence", "clipCount"};
constexpr json::RecordShape summary_shape{"struct ProjectSummary", "struct ProjectSummary with 6 elements",
                                          summary_members};

// Order matters to read_metadata_write in the same way: key is 0, expectedVersion is 1, and json
// takes the default.
constexpr std::string_view write_members[] = {"key", "expectedVersion", "json"};
constexpr json::RecordShape write_shape{"struct MetadataWrite", "struct MetadataWrite with 3 elements",
                                        write_members};

// A named function rather than a lambda because the single-entry and the list decoder share it.
// The json member is read as a string that contains JSON, so its content is not parsed at this
// point.
MetadataWrite read_metadata_write(Reader& reader) {
    MetadataWrite write;
    json::read_record(reader, write_shape, [&](std::size_t member, Reader& r) {
        switch (member) {
        case 0: write.key = json::read_text(r); break;
        case 1: write.expectedVersion = json::read_i64(r); break;
        default: write.json = json::read_text(r); break;
        }
    });
    return write;
}

// Gives each writer a fresh JsonWriter and takes its text at the end. The writer function is
// passed in because each record type has one under its own name.
template <class Record, class Write>
std::string text_of(const Record& record, Write&& write) {
    JsonWriter writer;
    write(writer, record);
    return writer.take();
}

} // namespace

// Reads what serialize(const Receipt&) wrote. The execute path uses it to answer a command id that
// has already run, so a renamed member would make receipts already stored unreadable.
Receipt Receipt::from_json(std::string_view text) {
    return json::decode_whole(text, json::InputForm::text, [](Reader& reader) {
        Receipt receipt;
        json::read_record(reader, receipt_shape, [&](std::size_t member, Reader& r) {
            switch (member) {
            case 0: receipt.revision = json::read_text(r); break;
            case 1: receipt.sequence = json::read_i64(r); break;
            case 2: receipt.changed = json::read_boolean(r); break;
            case 3: receipt.canUndo = json::read_boolean(r); break;
            // The last member goes through default, so a sixth name in receipt_members would land
            // in canRedo unless it gets its own case.
            default: receipt.canRedo = json::read_boolean(r); break;
            }
        });
        return receipt;
    });
}

// The clip count is taken from the project at the time of the call, so the summary has to be made
// again after each change to the document. The revision is taken by value and moved into the
// result.
ProjectSummary ProjectSummary::of(const model::Project& project, std::string revision, std::int64_t sequence) {
    return ProjectSummary{project.projectId, project.name,     project.media,
                          std::move(revision), sequence, static_cast<std::uint64_t>(project.clips.size())};
}

// The media member is an object of its own, so the model's reader consumes it whole before the
// next member is read.
ProjectSummary ProjectSummary::from_json(std::string_view text) {
    return json::decode_whole(text, json::InputForm::text, [](Reader& reader) {
        ProjectSummary summary;
        json::read_record(reader, summary_shape, [&](std::size_t member, Reader& r) {
            switch (member) {
            case 0: summary.projectId = json::read_text(r); break;
            case 1: summary.name = json::read_text(r); break;
            case 2: summary.media = model::read_media_asset(r); break;
            case 3: summary.revision = json::read_text(r); break;
            case 4: summary.sequence = json::read_i64(r); break;
            default: summary.clipCount = json::read_count(r); break;
            }
        });
        return summary;
    });
}

// Metadata writes are decoded with the bytes input form, unlike receipts and summaries, which use
// the text form. Only the shape is checked here; key, version and size rules belong to
// validate_metadata.
MetadataWrite metadata_write_from_json(std::string_view text) {
    return json::decode_whole(text, json::InputForm::bytes, read_metadata_write);
}

// An empty array decodes to an empty vector here and is refused only later, by
// validate_metadata_batch.
std::vector<MetadataWrite> metadata_write_list_from_json(std::string_view text) {
    return json::decode_whole(text, json::InputForm::bytes,
                              [](Reader& reader) { return json::read_vector(reader, read_metadata_write); });
}

// Names must match receipt_members. The length of this text is also what execute adds to the
// stored byte total, so a longer form uses up the receipt limit sooner.
void write_receipt(JsonWriter& writer, const Receipt& receipt) {
    writer.begin_object();
    writer.member("revision", receipt.revision);
    writer.member("sequence", receipt.sequence);
    writer.member("changed", receipt.changed);
    writer.member("canUndo", receipt.canUndo);
    writer.member("canRedo", receipt.canRedo);
    writer.end_object();
}

// Writes changes as an explicit null when there are none to report, as with a receipt replayed for
// a repeated command id, so both members are present in either case.
void write_applied(JsonWriter& writer, const Applied& applied) {
    writer.begin_object();
    writer.name("receipt");
    write_receipt(writer, applied.receipt);
    writer.name("changes");
    if (applied.changes) {
        write_changes(writer, *applied.changes);
    } else {
        writer.write(nullptr);
    }
    writer.end_object();
}

// Writes the whole project and sources, so the text grows with the document, unlike the summary,
// which carries only a clip count.
void write_snapshot(JsonWriter& writer, const Snapshot& snapshot) {
    writer.begin_object();
    writer.member("revision", snapshot.revision);
    writer.member("sequence", snapshot.sequence);
    writer.name("project");
    model::write_project(writer, snapshot.project);
    writer.name("sources");
    model::write_sources_map(writer, snapshot.sources);
    writer.member("canUndo", snapshot.canUndo);
    writer.member("canRedo", snapshot.canRedo);
    writer.end_object();
}

// Stored by put_summary and read back by ProjectSummary::from_json, so the names must stay those
// of summary_members.
void write_project_summary(JsonWriter& writer, const ProjectSummary& summary) {
    writer.begin_object();
    writer.member("projectId", summary.projectId);
    writer.member("name", summary.name);
    writer.name("media");
    model::write_media_asset(writer, summary.media);
    writer.member("revision", summary.revision);
    writer.member("sequence", summary.sequence);
    writer.member("clipCount", summary.clipCount);
    writer.end_object();
}

void write_metadata_value(JsonWriter& writer, const MetadataValue& value) {
    writer.begin_object();
    writer.member("version", value.version);
    // Carried as a string, exactly as stored: the entry is never re-encoded.
    writer.member("json", value.json);
    writer.end_object();
}

// Metadata becomes null when the key had no entry, which keeps that case apart from an entry whose
// own JSON text is null: that one is still an object with a version.
void write_catalog_entry(JsonWriter& writer, const CatalogEntry& entry) {
    writer.begin_object();
    writer.name("summary");
    write_project_summary(writer, entry.summary);
    writer.name("metadata");
    if (entry.metadata) {
        write_metadata_value(writer, *entry.metadata);
    } else {
        writer.write(nullptr);
    }
    writer.end_object();
}

std::string serialize(const Receipt& receipt) { return text_of(receipt, write_receipt); }
std::string serialize(const Changes& changes) { return text_of(changes, write_changes); }
std::string serialize(const Applied& applied) { return text_of(applied, write_applied); }
std::string serialize(const Snapshot& snapshot) { return text_of(snapshot, write_snapshot); }
std::string serialize(const ProjectSummary& summary) { return text_of(summary, write_project_summary); }
std::string serialize(const MetadataValue& value) { return text_of(value, write_metadata_value); }
// Yields the four-letter JSON literal for a missing entry, so the result is valid JSON either way.
std::string serialize(const std::optional<MetadataValue>& value) {
    return value ? serialize(*value) : std::string("null");
}
std::string serialize(const CatalogEntry& entry) { return text_of(entry, write_catalog_entry); }
// The writer for this type lives in the command namespace while its reader is in this file; the
// two must agree on the names in write_members.
std::string serialize(const MetadataWrite& write) { return text_of(write, command::write_metadata_write); }

} // namespace editor_core::store
