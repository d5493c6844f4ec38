/* libgeofix: network-based position fixes (WWAN fixes from the cellular modem's location service).
 *
 * Call init() to make the adapters in the modem's location stack, registerCallbacks() to receive
 * results, then requestGtpWwanFix() for each fix wanted: the result arrives later through one of the
 * two callbacks, on the location stack's thread. deinit() destroys the adapters and forgets the
 * callbacks; after it returns no callback runs.
 *
 * Thread-safety: every function may be called from any thread. The callbacks run with the library's
 * lock held and must not call back into libgeofix. Log lines (tag "GEOFIX") go to standard output
 * when the location stack's log level allows them. */
#ifndef GEOFIX_H
#define GEOFIX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GEOFIX_API __attribute__((visibility("default")))

/* One fix, in the location stack's own units (degrees, metres, its time stamp). */
typedef struct PositionReport {
    double latitude;
    double longitude;
    float horizontalAccuracy;
    float altitude;                 /* 0 unless altitudeValid */
    float verticalUncertainty;      /* 0 unless verticalUncertaintyValid */
    int32_t horizontalConfidence;   /* always 68 */
    int32_t verticalConfidence;     /* 68 with a vertical uncertainty, else 0 */
    int64_t timestamp;
    bool altitudeValid;
    bool verticalUncertaintyValid;
} PositionReport;

typedef enum PositionError {
    PositionError_NoPosition = 0   /* the fix carried no position or no accuracy */
} PositionError;

typedef void (*PositionCallback)(PositionReport report);
typedef void (*PositionErrorCallback)(PositionError error);

/* Makes the adapters that do not exist yet; a second call keeps the existing ones. */
GEOFIX_API void init(void);
/* Destroys both adapters and forgets both callbacks. */
GEOFIX_API void deinit(void);
/* Sets (NULL clears) the position and error callbacks. */
GEOFIX_API void registerCallbacks(PositionCallback positionCb, PositionErrorCallback errorCb);
/* Asks the location stack for one WWAN fix; the argument is not used. */
GEOFIX_API void requestGtpWwanFix(bool unused);
/* Passes the user's opt-in choice to the location stack. */
GEOFIX_API void setOptIn(bool optIn);

#ifdef __cplusplus
}
#endif

#endif
