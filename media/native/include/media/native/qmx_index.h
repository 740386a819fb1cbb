#ifndef MEDIA_NATIVE_QMX_INDEX_H
#define MEDIA_NATIVE_QMX_INDEX_H

/* Cue interval index: which half-open ranges [start, end) overlap a window or hold an instant.
   Immutable once created; queries take no lock and allocate nothing. No function lets an error out:
   failure is a null handle or a 0 result. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QMXRange {
    int64_t start;
    int64_t end;
} QMXRange;

typedef struct QMXIndex QMXIndex;

/* Null when count exceeds 1,000,000, when ranges is null with a non-zero count, or when memory runs out.
   Ranges are stored as given; empty or reversed ones never match. */
QMXIndex* qmx_index_create(const QMXRange* ranges, size_t count);

/* Null is allowed. */
void qmx_index_destroy(QMXIndex* index);

/* Counts the ranges overlapping [from, to) and writes the first `capacity` of their input positions to
   `out` (which may be null), ordered by start and, for equal starts, by position. The count is the total,
   also when it exceeds capacity. */
size_t qmx_index_visible(const QMXIndex* index, int64_t from, int64_t to, uint64_t* out, size_t capacity);

/* The ranges with start <= t < end; 0 for a negative t or INT64_MAX. */
size_t qmx_index_active(const QMXIndex* index, int64_t t, uint64_t* out, size_t capacity);

/* True exactly when 0 <= start < end <= limit. */
bool qmx_valid_range(int64_t start, int64_t end, int64_t limit);

#ifdef __cplusplus
}
#endif

#endif
