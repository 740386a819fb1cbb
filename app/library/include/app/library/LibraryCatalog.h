#pragma once

// The observable list model of the library views, as the media library drives it. The media library is
// its only writer; the views read the concrete list state behind this interface.

#include "app/async/ViewState.h"
#include "base/Uuid.h"

#include <filesystem>
#include <vector>

namespace kivo::library {

struct LocalProject;

enum class LoadState { loading, loaded, failed };

// One row's inputs: the project record and the URL of its source video.
struct CatalogRowSource {
    const LocalProject* record = nullptr;
    std::filesystem::path videoURL;
};

class LibraryCatalog {
public:
    virtual ~LibraryCatalog() = default;

    virtual LoadState loadState() const = 0;
    // Every assignment notifies the observers, also of an unchanged value.
    virtual void setLoadState(LoadState state) = 0;

    // Replaces every row by one row per source, in the given order (no notification when nothing differs).
    virtual void replaceRows(const std::vector<CatalogRowSource>& rows) = 0;
    // Rebuilds the project's row from its record: replaced in place when present, else inserted first.
    virtual void upsert(const LocalProject& record, const std::filesystem::path& videoURL) = 0;
    // Forgets the project: its progress value and every row with its id.
    virtual void remove(const base::Uuid& projectID) = 0;

    // Progress fraction per project, observed row by row.
    virtual async::KeyedViewState<base::Uuid, double>& progress() = 0;
};

} // namespace kivo::library
