/*
 * The editor core's call surface: flat functions with C linkage, reached by the application inside the
 * same executable. Objects travel as opaque 64-bit handles, texts and other values in byte buffers that
 * the core allocates, and every call reports through a CallStatus record. No C++ exception ever leaves
 * one of these functions.
 *
 * Ownership: a ByteBuffer passed as an argument is taken over and freed by the core; a returned buffer
 * (a result or the error of a status) belongs to the caller, who frees it with editor_buffer_free. A
 * handle stands for one counted reference: every method call and every free consumes one, so the
 * caller clones a handle before each call on an object it keeps. A handle that is unknown, already
 * released or of the other object kind is refused with status 2 and never touches memory.
 *
 * Encodings inside buffers, all numbers big-endian:
 *   text            the UTF-8 bytes filling the buffer, no length prefix, no terminator
 *   optional text   tag byte 0 (absent) or 1, then a signed 32-bit length and that many UTF-8 bytes
 *   optional handle tag byte 0 or 1, then the handle as an unsigned 64-bit number
 *   list of i64     a signed 32-bit count, then each number as 8 bytes
 *   error (code 1)  signed 32-bit case index 1, then code and detail, each a signed 32-bit length and
 *                   UTF-8 bytes
 */
#ifndef EDITOR_CORE_API_EDITOR_CORE_H
#define EDITOR_CORE_API_EDITOR_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EDITOR_CORE_EXPORT __attribute__((visibility("default")))

/* An owned buffer; data is null only when capacity and length are both 0. */
typedef struct ByteBuffer {
    uint64_t capacity;
    uint64_t length;
    uint8_t* data;
} ByteBuffer;

/* Borrowed bytes: the core copies from them and keeps nothing. */
typedef struct ByteView {
    int32_t length;
    const uint8_t* data;
} ByteView;

/* Set code to 0 and error to an empty buffer before the call. */
typedef struct CallStatus {
    int8_t code;
    ByteBuffer error;
} CallStatus;

enum {
    EDITOR_CALL_SUCCESS = 0,    /* the result is valid; error untouched */
    EDITOR_CALL_ERROR = 1,      /* error holds an encoded EditorError */
    EDITOR_CALL_UNEXPECTED = 2, /* error holds a plain UTF-8 message */
    EDITOR_CALL_CANCELLED = 3   /* reserved for asynchronous calls; never reported here */
};

/* The fixed numbers both sides of the surface compile in. */
#define EDITOR_CORE_CONTRACT_VERSION 1u
#define EDITOR_CHECKSUM_PROJECT_CREATE 9640u
#define EDITOR_CHECKSUM_PROJECT_OPEN 23612u
#define EDITOR_CHECKSUM_PROJECT_BACKUP 6872u
#define EDITOR_CHECKSUM_PROJECT_CLOSE_STORE 46735u
#define EDITOR_CHECKSUM_PROJECT_EXECUTE_JSON 29643u
#define EDITOR_CHECKSUM_PROJECT_INVALIDATE 59473u
#define EDITOR_CHECKSUM_PROJECT_METADATA_JSON 64354u
#define EDITOR_CHECKSUM_PROJECT_SNAPSHOT_JSON 13836u
#define EDITOR_CHECKSUM_PROJECT_WRITE_METADATA_BATCH_JSON 14585u
#define EDITOR_CHECKSUM_PROJECT_WRITE_METADATA_JSON 56564u
#define EDITOR_CHECKSUM_PERMIT_NEW 48508u
#define EDITOR_CHECKSUM_PERMIT_INVALIDATE 61917u
#define EDITOR_CHECKSUM_READ_PROJECT_CATALOG_ENTRY 31504u
#define EDITOR_CHECKSUM_READ_PROJECT_METADATA 54994u

/* Projects */
EDITOR_CORE_EXPORT uint64_t editor_project_create(ByteBuffer path, ByteBuffer document_json, ByteBuffer metadata_json,
                                                  CallStatus* status);
EDITOR_CORE_EXPORT uint64_t editor_project_open(ByteBuffer path, CallStatus* status);
EDITOR_CORE_EXPORT uint64_t editor_project_clone(uint64_t project, CallStatus* status);
EDITOR_CORE_EXPORT void editor_project_free(uint64_t project, CallStatus* status);
EDITOR_CORE_EXPORT void editor_project_backup(uint64_t project, ByteBuffer destination, CallStatus* status);
EDITOR_CORE_EXPORT void editor_project_close_store(uint64_t project, CallStatus* status);
EDITOR_CORE_EXPORT ByteBuffer editor_project_execute_json(uint64_t project, ByteBuffer command_json,
                                                          ByteBuffer metadata_json, ByteBuffer permit,
                                                          CallStatus* status);
EDITOR_CORE_EXPORT void editor_project_invalidate(uint64_t project, CallStatus* status);
EDITOR_CORE_EXPORT ByteBuffer editor_project_metadata_json(uint64_t project, ByteBuffer key, CallStatus* status);
EDITOR_CORE_EXPORT ByteBuffer editor_project_snapshot_json(uint64_t project, CallStatus* status);
EDITOR_CORE_EXPORT ByteBuffer editor_project_write_metadata_batch_json(uint64_t project, ByteBuffer json,
                                                                       CallStatus* status);
EDITOR_CORE_EXPORT int64_t editor_project_write_metadata_json(uint64_t project, ByteBuffer metadata_json,
                                                              CallStatus* status);

/* Permits */
EDITOR_CORE_EXPORT uint64_t editor_permit_new(CallStatus* status);
EDITOR_CORE_EXPORT uint64_t editor_permit_clone(uint64_t permit, CallStatus* status);
EDITOR_CORE_EXPORT void editor_permit_free(uint64_t permit, CallStatus* status);
EDITOR_CORE_EXPORT void editor_permit_invalidate(uint64_t permit, CallStatus* status);

/* Reads of a store file without a session */
EDITOR_CORE_EXPORT ByteBuffer editor_read_project_catalog_entry(ByteBuffer path, ByteBuffer key, CallStatus* status);
EDITOR_CORE_EXPORT ByteBuffer editor_read_project_metadata(ByteBuffer path, ByteBuffer key, CallStatus* status);

/* Buffers */
EDITOR_CORE_EXPORT ByteBuffer editor_buffer_alloc(uint64_t size, CallStatus* status);
EDITOR_CORE_EXPORT ByteBuffer editor_buffer_from_bytes(ByteView bytes, CallStatus* status);
EDITOR_CORE_EXPORT void editor_buffer_free(ByteBuffer buffer, CallStatus* status);
EDITOR_CORE_EXPORT ByteBuffer editor_buffer_reserve(ByteBuffer buffer, uint64_t additional, CallStatus* status);

/* Contract */
EDITOR_CORE_EXPORT uint32_t editor_contract_version(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_create(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_open(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_backup(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_close_store(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_execute_json(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_invalidate(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_metadata_json(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_snapshot_json(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_write_metadata_batch_json(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_project_write_metadata_json(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_permit_new(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_permit_invalidate(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_read_project_catalog_entry(void);
EDITOR_CORE_EXPORT uint16_t editor_checksum_read_project_metadata(void);

#ifdef __cplusplus
}
#endif

#endif
