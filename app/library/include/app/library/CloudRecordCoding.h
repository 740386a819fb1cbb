#pragma once

// The cloud API's records inside the project record: they are written and read with their own member
// lists under their plain member names (the API module's plain coding), and their failures become the
// project record's.

#include "app/library/RecordCoding.h"

#include "app/api/KivoCoding.h"
#include "app/api/LiveSession.h"
#include "app/api/RecordCoding.h"
#include "app/api/SubtitleJob.h"

namespace kivo::library::record {

template <api::CodedRecord R>
struct Plain<R> {
    static void read(const InJson& j, R& out) {
        try {
            out = api::PlainCoding::decode<R>(j);
        } catch (const api::KivoDecodingError& error) {
            throw RecordDecodingError(error.code(), error.what());
        }
    }
    static OutJson write(const R& value) {
        try {
            return OutJson(api::PlainCoding::encode(value));
        } catch (const api::KivoEncodingError& error) {
            throw RecordEncodingError(error.what());
        }
    }
};

} // namespace kivo::library::record
