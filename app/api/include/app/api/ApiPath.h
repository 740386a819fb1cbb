#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::api {

// A relative path of the cloud API, built from segments. Fixed text splits at "/" into segments; a
// dynamic segment (a server id, say) is one segment whatever it holds: "/" in it is percent-encoded with
// the rest, so an id can never step into another route. Dynamic "." and ".." (and empty ids) are refused
// when the request is made, before anything is sent.
//
//     ApiPath("kivo/subtitle-jobs") / jobID / "retry"
class ApiPath {
public:
    ApiPath() = default;
    // Fixed text such as "kivo/benefits"; no leading "/".
    ApiPath(const char* fixed) { appendFixed(fixed); }
    explicit ApiPath(std::string_view fixed) { appendFixed(fixed); }

    // Appends one dynamic segment.
    ApiPath& segment(std::string_view dynamic);
    // Appends one dynamic segment (a server id) to a copy.
    friend ApiPath operator/(ApiPath path, std::string_view dynamic) { return std::move(path.segment(dynamic)); }
    friend ApiPath operator/(ApiPath path, const char* fixed) {
        path.appendFixed(fixed);
        return path;
    }

    // The segments joined with "/" as given (unencoded), for route labels.
    std::string text() const;
    // Each segment percent-encoded as a path segment, joined with "/".
    std::string encoded() const;
    // False when a dynamic segment is empty, "." or "..".
    bool isValid() const;
    bool isEmpty() const { return segments_.empty(); }

private:
    struct Segment {
        std::string text;
        bool dynamic;
    };
    void appendFixed(std::string_view fixed);

    std::vector<Segment> segments_;
};

} // namespace kivo::api
