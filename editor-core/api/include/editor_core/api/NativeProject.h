#pragma once

// The object layer behind the call surface: project sessions, cancellation permits, the two reads of a
// store file that need no session, and EditorError, the only error that leaves the core. Everything goes
// in and out as text: JSON documents, commands and results, paths, and metadata versions as numbers.

#include "editor_core/model/Error.h"
#include "editor_core/store/ProjectStore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editor_core::api {

// A stable snake_case code and a human-readable detail. Its text form is "code: detail".
class EditorError : public std::exception {
public:
    EditorError(std::string code, std::string detail);

    // The code of the error's kind and its message.
    static EditorError from(const Error& error);
    // A closed session, a poisoned lock, or a snapshot or backup of an invalidated session.
    static EditorError closed();

    const std::string& code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const EditorError& a, const EditorError& b) noexcept {
        return a.code_ == b.code_ && a.detail_ == b.detail_;
    }

private:
    std::string code_;
    std::string detail_;
    std::string text_;
};

inline constexpr std::string_view closed_code = "closed";
inline constexpr std::string_view closed_detail = "Editor session is closed";
// A batch text longer than this is refused before it is parsed.
inline constexpr std::size_t max_metadata_batch_text_bytes = 100'663'296;

// A cancellation token a command can carry; any number of commands may share one.
class NativePermit {
public:
    static std::shared_ptr<NativePermit> make();

    // Clears the flag for good; never waits.
    void invalidate() noexcept { valid_.store(false); }
    bool is_valid() const noexcept { return valid_.load(); }
    const std::atomic<bool>& valid_flag() const noexcept { return valid_; }

private:
    std::atomic<bool> valid_{true};
};

// One open project store behind a lock. Every method but invalidate takes the lock for its whole work;
// an operation that ends with anything other than a core error while holding it poisons the lock, and a
// poisoned or closed session answers "closed" from then on. All methods throw EditorError for the
// failures of the operation; any other exception is an internal failure.
class NativeProject {
public:
    ~NativeProject();
    NativeProject(const NativeProject&) = delete;
    NativeProject& operator=(const NativeProject&) = delete;

    static std::shared_ptr<NativeProject> create(const std::string& path, std::string_view documentJson,
                                                 const std::optional<std::string>& metadataJson);
    static std::shared_ptr<NativeProject> open(const std::string& path);

    void backup(const std::string& destination);
    void close_store();
    // The Applied JSON text; `permit` may be null.
    std::string execute_json(std::string_view commandJson, const std::optional<std::string>& metadataJson,
                             const NativePermit* permit);
    // Clears the valid flag and returns at once, without the lock.
    void invalidate() noexcept { valid_.store(false); }
    // The MetadataValue JSON, or the text null when the key has no entry.
    std::string metadata_json(std::string_view key);
    std::string snapshot_json();
    std::vector<std::int64_t> write_metadata_batch_json(std::string_view json);
    std::int64_t write_metadata_json(std::string_view metadataJson);

    bool is_valid() const noexcept { return valid_.load(); }

private:
    explicit NativeProject(store::ProjectStore store);

    // Takes the lock, refuses a poisoned or closed session, runs `work` on the store and turns its core
    // errors into EditorError; any other failure poisons the lock before it leaves.
    template <class Work>
    auto locked(Work&& work);

    std::mutex lock_;
    bool poisoned_ = false;                   // guarded by lock_
    std::optional<store::ProjectStore> store_; // guarded by lock_; empty once closed
    std::atomic<bool> valid_{true};
};

// Reads of a store file on their own short-lived read-only connections.
std::string read_project_metadata(const std::string& path, std::string_view key);
std::string read_project_catalog_entry(const std::string& path, std::string_view key);

} // namespace editor_core::api
