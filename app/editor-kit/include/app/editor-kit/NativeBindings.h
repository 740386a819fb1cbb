#pragma once

// Blocking bindings of the editor core's call surface: project and permit objects that own one counted
// reference each, the two file reads without a session, and the errors of the core and of the contract.
// JSON passes through as text.

#include "app/editor-kit/NativeCore.h"

#include "base/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::editor {

// A failure the core reported: its stable snake_case code and its detail text.
class EditorError : public base::Error {
public:
    EditorError(std::string code, std::string detail)
        : base::Error(code, detail), detail_(std::move(detail)) {}
    const std::string& detail() const noexcept { return detail_; }
    // The debug rendering, with the case and both labelled fields.
    std::string errorDescription() const;
    friend bool operator==(const EditorError& a, const EditorError& b) {
        return a.code() == b.code() && a.detail_ == b.detail_;
    }

private:
    std::string detail_;
};

// The status or the bytes from the core broke the contract.
class NativeInternalError : public std::runtime_error {
public:
    enum class Case { bufferOverflow, incompleteData, unexpectedEnumCase, unexpectedCallError,
                      unexpectedCallStatusCode, corePanic };

    NativeInternalError(Case value, const std::string& description)
        : std::runtime_error(description), case_(value) {}
    static NativeInternalError of(Case value); // every case but corePanic, with its fixed description
    Case value() const noexcept { return case_; }
    std::string errorDescription() const { return what(); }

private:
    Case case_;
};

class NativePermit;

class NativeProjectProtocol {
public:
    virtual ~NativeProjectProtocol() = default;
    virtual void backup(const std::string& destination) = 0;
    virtual void closeStore() = 0;
    virtual std::string executeJson(const std::string& commandJson, const std::optional<std::string>& metadataJson,
                                    const std::shared_ptr<NativePermit>& permit) = 0;
    virtual void invalidate() noexcept = 0;
    virtual std::string metadataJson(const std::string& key) = 0;
    virtual std::string snapshotJson() = 0;
    virtual std::vector<std::int64_t> writeMetadataBatchJson(const std::string& json) = 0;
    virtual std::int64_t writeMetadataJson(const std::string& metadataJson) = 0;
};

// One core project session. Throwing operations throw EditorError or NativeInternalError.
class NativeProject : public NativeProjectProtocol {
public:
    struct NoHandle {};

    // Takes over a handle the core returned.
    NativeProject(std::uint64_t handle, const NativeCore& core = NativeCore::real());
    // Owns nothing; only useful for a subclass that overrides every operation it is asked for.
    explicit NativeProject(NoHandle);
    ~NativeProject() override;
    NativeProject(const NativeProject&) = delete;
    NativeProject& operator=(const NativeProject&) = delete;

    static std::shared_ptr<NativeProject> create(const std::string& path, const std::string& documentJson,
                                                 const std::optional<std::string>& metadataJson,
                                                 const NativeCore& core = NativeCore::real());
    static std::shared_ptr<NativeProject> open(const std::string& path, const NativeCore& core = NativeCore::real());

    std::uint64_t handle() const noexcept { return handle_; }

    virtual std::uint64_t cloneHandle() const;
    void backup(const std::string& destination) override;
    void closeStore() override;
    std::string executeJson(const std::string& commandJson, const std::optional<std::string>& metadataJson,
                            const std::shared_ptr<NativePermit>& permit) override;
    void invalidate() noexcept override;
    std::string metadataJson(const std::string& key) override; // "null" when the key has no entry
    std::string snapshotJson() override;
    std::vector<std::int64_t> writeMetadataBatchJson(const std::string& json) override;
    std::int64_t writeMetadataJson(const std::string& metadataJson) override;

private:
    std::uint64_t handle_ = 0;
    const NativeCore* core_ = nullptr;
};

// One core cancellation permit.
class NativePermit {
public:
    struct NoHandle {};

    // Creates a new core permit.
    explicit NativePermit(const NativeCore& core = NativeCore::real());
    NativePermit(std::uint64_t handle, const NativeCore& core);
    explicit NativePermit(NoHandle);
    virtual ~NativePermit();
    NativePermit(const NativePermit&) = delete;
    NativePermit& operator=(const NativePermit&) = delete;

    std::uint64_t handle() const noexcept { return handle_; }
    virtual std::uint64_t cloneHandle() const;
    virtual void invalidate() noexcept;

private:
    std::uint64_t handle_ = 0;
    const NativeCore* core_ = nullptr;
};

// Reads of a store file without a session.
std::string readProjectMetadata(const std::string& path, const std::string& key,
                                const NativeCore& core = NativeCore::real());
std::string readProjectCatalogEntry(const std::string& path, const std::string& key,
                                    const NativeCore& core = NativeCore::real());

} // namespace kivo::editor
