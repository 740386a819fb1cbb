#pragma once

// A library with real editor stores, the fake cloud with its job store over TLS on 127.0.0.1, an API client
// signed in as the projects' owner, and an uploader whose transfer session keeps its journal in the test's
// folder. Helpers make a project that is uploading a job's audio.

#include "FakeCloudClient.h"
#include "LibraryFixture.h"

#include "app/jobs/MultipartUploader.h"
#include "app/jobs/SubtitleJobAPI.h"

#include <app/api/KivoAPI.h>
#include <app/api/KivoCoding.h>
#include <app/async/FakeClock.h>
#include <app/session/InMemorySecretBackend.h>

#include "kivo/test/FakeCloud.h"
#include "kivo/test/FakeJobService.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unordered_map>
#include <string>

namespace kivo::jobs::testing {

using library::LocalProject;
using library::testing::run;
using library::testing::settle;
using library::testing::spinRounds;
using library::testing::spinUntil;
using test::FakeCloud;
using test::FakeJobService;

// The code of a failure ("" for none), the KivoFailure code or the typed error's code.
inline std::string codeOf(const std::exception_ptr& error) { return library::testing::codeOf(error); }

// Bytes 0, 1, 2, ... 250, 0, 1, ... so every range of the audio differs from its neighbours.
inline std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct UploadFixture : library::testing::LibraryFixture {
    FakeCloud cloud;
    FakeJobService jobs{cloud};
    kivo::test::TempDir data{"jobs-data"};
    async::FakeClock clock;
    std::shared_ptr<session::InMemorySecretBackend> backend = std::make_shared<session::InMemorySecretBackend>();
    std::shared_ptr<api::KivoKeychain> keychain;
    std::shared_ptr<api::KivoAPI> client;
    std::shared_ptr<SubtitleJobAPI> jobAPI;
    std::unique_ptr<MultipartUploader> uploader;

    void SetUp() override {
        keychain = std::make_shared<api::KivoKeychain>(api::KivoKeychain::Parts{backend, data.path() / "keychain"});
        client = api::KivoAPI::make(api::testing::fakeCloudParts(cloud, keychain));
        jobAPI = std::make_shared<SubtitleJobAPI>(client);
        const auto tokens = cloud.signIn(owner);
        keychain->save(api::KivoCoding::decoder().decode<api::Credentials>(FakeCloud::credentialsJson(tokens)));
        uploader = makeUploader();
        uploader->library = library.get();
        QObject::connect(uploader.get(), &MultipartUploader::outcomeApplied,
                         [this](base::Uuid project) { ++appliedOutcomes[project]; });
        loadOwner(owner);
    }

    void TearDown() override {
        uploader.reset();
        client.reset();
        LibraryFixture::TearDown();
    }

    TransferSession::Configuration sessionConfiguration() const {
        auto configuration = TransferSession::background("com.halvorine.kivomacos.multipart.v1", 2);
        configuration.tls = cloud.clientConfiguration();
        configuration.journalFolder = data.path() / "Transfers";
        return configuration;
    }

    std::unique_ptr<MultipartUploader> makeUploader() {
        MultipartUploader::Parts parts;
        parts.api = jobAPI;
        parts.session = sessionConfiguration();
        parts.clock = &clock;
        return std::make_unique<MultipartUploader>(std::move(parts));
    }

    // A project uploading `audio` for job `jobID` (generation, part size, part count), known to the fake
    // cloud as that job of the owner.
    LocalProject uploading(const std::string& jobID, const std::string& audio, std::int64_t partSize,
                           std::int64_t partCount, std::int64_t generation = 1,
                           std::function<void(LocalProject&)> change = {}) {
        api::SubtitleJob job;
        job.id = jobID;
        job.status = "uploading";
        job.runGeneration = 1;
        job.upload = api::UploadDescriptor{generation, partSize, partCount};
        LocalProject project = create("Upload", [&](LocalProject& record) {
            record.job = job;
            record.phase = "uploading";
            record.audioSha256 = std::string(64, 'b');
            if (change)
                change(record);
        });
        writeFile(library->audioURL(project), audio);
        jobs.seedJob(owner, api::KivoCoding::encoder().encode(job));
        return project;
    }

    // Waits until the uploader has applied `count` more transfer outcomes for the project than earlier waits
    // took. The fixture's uploader counts from its creation, so outcomes applied before the wait began
    // are not missed.
    bool awaitOutcomes(MultipartUploader& target, const base::Uuid& id, int count) {
        if (&target == uploader.get()) {
            const bool done = spinUntil([&] { return appliedOutcomes[id] - takenOutcomes[id] >= count; });
            takenOutcomes[id] += count;
            return done;
        }
        int applied = 0;
        auto connection = QObject::connect(&target, &MultipartUploader::outcomeApplied,
                                           [&](base::Uuid project) { applied += project == id ? 1 : 0; });
        const bool done = spinUntil([&] { return applied >= count; });
        QObject::disconnect(connection);
        return done;
    }

    const LocalProject& record(const base::Uuid& id) { return *library->project(id); }

    std::unordered_map<base::Uuid, int> appliedOutcomes;
    std::unordered_map<base::Uuid, int> takenOutcomes;
};

} // namespace kivo::jobs::testing
