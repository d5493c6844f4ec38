/* libpatchread: streaming decoder of delta patches.
 *
 * The host hands the patch in pieces of any size to ovpProcess; the decoder reads the reference
 * image, writes the new image and stages sectors on a scratch area only through the callbacks of
 * OvpConfig. Memory is fixed: the host allocates the context (ovpPrepare bytes) and every buffer;
 * the only allocations of the library are the XZ decoder's, made through the two functions
 * ov_malloc and ov_free that the host program must export.
 *
 * One context is driven by one thread at a time; separate contexts may live on separate threads.
 * The debug level (ovpDbgSetLevel) is process-wide. */
#ifndef OVPATCH_H
#define OVPATCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVP_API __attribute__((visibility("default")))

/* Result codes. 0 to 17 are errors; an error is sticky: once recorded, every later call returns it. */
typedef enum OvpStatus {
    OVPERR_TAR = 0,      /* a split member's tar header does not carry the expected name */
    OVPERR_HDR = 1,      /* header member missing or malformed */
    OVPERR_VER = 2,      /* header version is not "2.6" */
    OVPERR_REFSIZE = 3,  /* reserved */
    OVPERR_REFSHA = 4,   /* reference digest differs and resuming is not permitted */
    OVPERR_INIT = 5,     /* null context or configuration */
    OVPERR_XZ = 6,       /* bad .xz stream, or control data needed after the stream ended */
    OVPERR_RLE = 7,      /* reserved */
    OVPERR_READ = 8,     /* a control record reaches past SIZE, or a scratch read came back short */
    OVPERR_REFOFF = 9,   /* a diff reads reference data below the overwrite bound */
    OVPERR_SIZE = 10,    /* the produced length differs from SIZE */
    OVPERR_IMGSHA = 11,  /* the digest of the new image differs from NEW */
    OVPERR_WRITE = 12,   /* a write came back short */
    OVPERR_MEM = 13,     /* work buffer or write buffer too small */
    OVPERR_WRBUFF = 14,  /* reserved */
    OVPERR_POWER = 15,   /* reserved */
    OVPERR_EOF = 16,     /* for hosts: the patch ended before the decoder finished */
    OVPERR_UNKOWN = 17,  /* the context holds an unknown state */
    OVPOK_MORE = 18,     /* more input needed */
    OVPOK = 19,          /* success; the running status of a healthy context */
    OVPOK_INFO = 20,     /* the header has been parsed; ovpGetInfo may be called */
    OVPOK_XZEND = 21,    /* reserved */
    OVPOK_DONE = 22      /* the new image is complete and verified */
} OvpStatus;

/* Devices named by the callbacks. */
#define OVP_DEV_REF 0
#define OVP_DEV_NEW 1
#define OVP_DEV_SCRATCH 2

/* Callbacks: copy/store/erase length bytes of a device at a byte offset. Each must return length;
 * a short write (or a short scratch read) fails the run. */
typedef size_t (*OvpReadFn)(void *user, int device, size_t offset, uint8_t *buffer, size_t length);
typedef size_t (*OvpWriteFn)(void *user, int device, size_t offset, const uint8_t *data, size_t length);
typedef size_t (*OvpEraseFn)(void *user, int device, size_t offset, size_t length);

/* What the host hands to ovpInit; copied into the context. The buffers stay the host's and must
 * live as long as the context. */
typedef struct OvpConfig {
    OvpReadFn read;
    OvpWriteFn write;
    OvpEraseFn erase;      /* part of the record; this decoder does not call it */
    void *user;            /* first argument of every callback */
    uint32_t rdsec_size;   /* reads fetch whole read-sectors of this size, aligned on it */
    uint8_t *rdbuf;        /* rdsec_size bytes */
    uint32_t wrsec_size;   /* only logged; the patch's SECTORSIZE takes its place */
    uint8_t *wrbuf;        /* must hold max(SECTORSIZE x SECTORDELAY, 2 x SECTORSIZE) bytes */
    uint32_t wrbuf_size;
} OvpConfig;

/* Header facts, filled by ovpGetInfo. */
typedef struct OvpInfo {
    size_t reserved;       /* always 0 */
    size_t size;           /* SIZE: length of the new image */
    size_t refsize;        /* REFSIZE: length of the reference image */
    size_t sector_size;    /* SECTORSIZE */
    size_t buf_sectors;    /* SECTORDELAY, or 1 when it is 0 */
    size_t sector_delay;   /* SECTORDELAY */
    const char *comment;   /* the header's comment (owned by the context), or NULL without one */
} OvpInfo;

/* The decoder's state. Opaque: the host allocates ovpPrepare() bytes with malloc alignment. */
typedef struct OvpContext OvpContext;

/* Bytes the host must allocate for one context. */
OVP_API size_t ovpPrepare(void);

/* Zeroes the context and takes the configuration and the work buffer (at least 1152 bytes; the
 * first 1024 hold patch input, the rest decoded data and expanded diff bytes).
 * OVPOK, OVPERR_INIT (null context, config, callback or buffer) or OVPERR_MEM (buffers too small;
 * the context is then unusable and ovpProcess must not be called). */
OVP_API OvpStatus ovpInit(OvpContext *ctx, const OvpConfig *config, uint8_t *work, size_t work_size);

/* Feeds length patch bytes and runs the decoder until it needs more input, has news, is done or
 * fails. *left receives the count of bytes not taken; they have been moved to the start of data
 * and must be handed in again, followed by new bytes. Returns OVPOK_MORE, OVPOK_INFO (once, after
 * the header), OVPOK_DONE or an error. */
OVP_API OvpStatus ovpProcess(OvpContext *ctx, uint8_t *data, size_t length, size_t *left);

/* Fills *info once the header is parsed. Returns the context's status; an error leaves info
 * untouched. */
OVP_API OvpStatus ovpGetInfo(OvpContext *ctx, OvpInfo *info);

/* Switches the overwrite-bound check off; call after OVPOK_INFO (the header sets it). */
OVP_API OvpStatus ovpDisableRefValidate(OvpContext *ctx);

/* 1 when the first REFSIZE bytes of device 0 (ovpCheckRef) or the first SIZE bytes of device 1
 * (ovpCheckNew) hash to the header's REF / NEW digest, else 0. Read through the read callback. */
OVP_API int ovpCheckRef(OvpContext *ctx);
OVP_API int ovpCheckNew(OvpContext *ctx);

/* Compares the digest of an image held in memory with NEW: OVPOK, or OVPERR_IMGSHA (recorded).
 * A context that already failed returns its error without hashing. */
OVP_API OvpStatus ovpCheckImg(OvpContext *ctx, const uint8_t *image, size_t length);

/* Sets the process-wide debug level (0 silent, 1 states and errors, 2 buffers and resume,
 * 3 control records, 4 XZ byte counts); returns it. Output goes to standard output. */
OVP_API int ovpDbgSetLevel(int level);

/* The number of the place that detected the last error; 0 for a null context or no error. */
OVP_API int ovpDbgGetErrorLine(const OvpContext *ctx);

/* The name of a status code ("OVPERR_TAR" ...), "?" for other values. */
OVP_API const char *ovpStatusName(int status);

/* Imported from the host program, resolved when the library is loaded. The XZ decoder allocates
 * through them; tag names the call site ("file(line)"). ov_malloc returns NULL on failure. */
void *ov_malloc(size_t size, const char *tag);
void ov_free(void *block, const char *tag);

#ifdef __cplusplus
}
#endif

#endif
