#pragma once

// What one part transfer uploads, written into the transfer's description so that a later process can
// route its completion without any memory of the process that started it.

#include <app/api/RecordCoding.h>
#include <base/Uuid.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kivo::jobs {

struct UploadTaskIdentity {
    std::string owner;
    base::Uuid project;
    std::string job;
    std::int64_t generation = 0;
    std::int64_t part = 0;
    std::string filename;

    static constexpr auto members() {
        using api::Member;
        return std::tuple{Member{"owner", &UploadTaskIdentity::owner},
                          Member{"project", &UploadTaskIdentity::project},
                          Member{"job", &UploadTaskIdentity::job},
                          Member{"generation", &UploadTaskIdentity::generation},
                          Member{"part", &UploadTaskIdentity::part},
                          Member{"filename", &UploadTaskIdentity::filename}};
    }
    friend bool operator==(const UploadTaskIdentity&, const UploadTaskIdentity&) = default;

    // Compact JSON with sorted keys (filename, generation, job, owner, part, project) and the project id
    // in upper case.
    std::string description() const;
    // None for anything but a JSON object carrying all six keys with their types.
    static std::optional<UploadTaskIdentity> fromDescription(std::string_view description);
};

// "upload-G-N.part": the only name under which a part file is written, sent or deleted.
std::string partFileName(std::int64_t generation, std::int64_t part);

} // namespace kivo::jobs

template <>
struct std::hash<kivo::jobs::UploadTaskIdentity> {
    std::size_t operator()(const kivo::jobs::UploadTaskIdentity& identity) const noexcept;
};
