/* Common utilities and log writer of the ECU flashing agent library: the log threshold and writer,
 * a bounded FIFO queue, file and text helpers, clocks and allocation wrappers. */
#ifndef FLASHAGENT_COMMON_H
#define FLASHAGENT_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLASHECU_API __attribute__((visibility("default")))

/* Log threshold: a line of level L is written only when dbg_level >= L. 0 at load. */
FLASHECU_API extern int dbg_level;

/* Log levels as the callers use them. */
enum { FA_LOG_FATAL = -1, FA_LOG_ERR = 0, FA_LOG_WARN = 1, FA_LOG_INFO = 2, FA_LOG_DBG = 3, FA_LOG_D2BG = 4,
       FA_LOG_D3BG = 5 };

/* Writes one log line on standard output: "[time] TAG file:line message". Filters nothing: callers
 * test dbg_level first (FA_LOG does). Thread-safe: one formatted output call per line. */
FLASHECU_API void _gua_dbglog(int level, const char *path, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define FA_LOG(level, ...)                                                                             \
    do {                                                                                               \
        if (dbg_level >= (level))                                                                      \
            _gua_dbglog((level), __FILE__, __LINE__, __VA_ARGS__);                                     \
    } while (0)

/* Bounded FIFO queue (at most 100 nodes). No lock: its user provides one. */
typedef struct cq_node {
    void *data;
    size_t size;
    struct cq_node *next;
} cq_node;

typedef struct circular_queue {
    cq_node *head;
    cq_node *tail;
    int count;
} circular_queue;

#define CIRCULAR_QUEUE_MAX 100

/* Allocations and frees made by the queue. */
FLASHECU_API extern long malloc_cnt;
FLASHECU_API extern long free_cnt;

/* New empty queue, owned by the caller (circular_queue_deinit); NULL when out of memory. */
circular_queue *circular_queue_init(void);
/* Copies size bytes into a new tail node: 0, or -1 when 100 nodes are held or memory is short. */
int circular_buf_enqueue(circular_queue *q, const void *data, size_t size);
/* Copies the head's data into out (when given, it must hold the node's size) and its size into
 * size_out (when given), frees the head: 0, or -1 when empty. */
int circular_buf_dequeue(circular_queue *q, void *out, size_t *size_out);
int circular_queue_flush_all(circular_queue *q);
/* Flushes and frees *q, then sets *q to NULL. */
int circular_queue_deinit(circular_queue **q);
void print_cq(const circular_queue *q);

int check_file_existance(const char *path);
int check_directory_existance(const char *path);
/* 1 when the bytes up to the first NUL are printable ASCII, tab, CR, LF or well-formed UTF-8. */
int check_utf8(const unsigned char *bytes, size_t len);
/* Reads one line (newline not stored, no terminator added) into buf of size bytes.
 * Returns the count, 0 at end of file, -1 on a read error or a line longer than size. */
ssize_t readline_from_file_fd(int fd, char *buf, size_t size);
void print_in_hex_format(const unsigned char *bytes, size_t len);
/* Realtime clock in nanoseconds. */
uint64_t q7_gettime64(void);
/* CLOCK_MONOTONIC_RAW in milliseconds. */
uint64_t currentms(void);
void print_q7ua_details(void);

/* Allocation wrappers: f_malloc and f_realloc abort the process on exhaustion. */
char *f_asprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void *f_malloc(size_t size);
void *f_realloc(void *block, size_t size);
char *f_strdup(const char *text);
/* Bounded copy, always terminated when size > 0; returns the number of characters copied. */
size_t strcpy_s(char *dst, const char *src, size_t size);

#ifdef __cplusplus
}
#endif

#endif
