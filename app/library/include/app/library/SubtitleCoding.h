/*
 * Lets the record coder read and write three subtitle types through their own fromJson and toJson.
 * SubtitlePlain holds the shared logic, and each Plain specialization inherits it for one type.
 * Standard exceptions thrown in either direction go to the rethrow helpers.
 */
#pragma once

// The subtitle model's records inside the project record: they keep their own JSON forms.

#include "app/library/RecordCoding.h"

#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleDocument.h"
#include "media/subtitles/SubtitleStyle.h"

namespace kivo::library::record {

namespace detail {
[[noreturn]] void rethrowSubtitleDecoding(const std::exception& error);
[[noreturn]] void rethrowSubtitleEncoding(const std::exception& error);

template <class T>
struct SubtitlePlain {
    static void read(const InJson& j, T& out) {
        // Checked before fromJson runs, so an array or a number is reported as a type mismatch,
        // not as a subtitle decoding error.
        if (!j.is_object())
            typeMismatch("Dictionary", j);
        try {
            out = T::fromJson(j);
        } catch (const std::exception& error) {
            rethrowSubtitleDecoding(error);
        }
    }
    static OutJson write(const T& value) {
        try {
            return value.toJson();
        } catch (const std::exception& error) {
            // The helper never returns, so this path needs no return value.
            rethrowSubtitleEncoding(error);
        }
    }
};
} // namespace detail

template <>
struct Plain<media::SubtitleCue> : detail::SubtitlePlain<media::SubtitleCue> {};
template <>
struct Plain<media::SubtitleStyle> : detail::SubtitlePlain<media::SubtitleStyle> {};
template <>
struct Plain<media::SubtitleDocument> : detail::SubtitlePlain<media::SubtitleDocument> {};

} // namespace kivo::library::record
