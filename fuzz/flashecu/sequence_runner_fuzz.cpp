// The flash sequence runner against an ECU whose answers are the input: [length][bytes] each, a
// length of 0 or the end of the input being no answer. The bytes of a buffer behind an answer are
// poisoned, so that a read past the answer is caught.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "can_transport.h"
#include "install_desc.h"
#include "seq_parser.h"
#include "sequence.h"
#include "../driver/scratch_dir.h"

namespace {

// Read cursor over the remaining answers, and the buffer tail currently poisoned behind the last
// answer.
const uint8_t *in;
size_t left;
uint8_t *poisoned;
size_t poisoned_len;

// Every hook calls this first, so the poison lasts only until the runner's next I/O call and a
// later reuse of the buffer is not flagged.
void unpoison() {
    if (poisoned)
        ASAN_UNPOISON_MEMORY_REGION(poisoned, poisoned_len);
    poisoned = nullptr;
}

// A fixed handle; nothing is opened.
int f_open(int32_t, can_comm_config *) {
    unpoison();
    return 7;
}
int f_close(int, int32_t) {
    unpoison();
    return 0;
}
// Every send reports all bytes as sent.
int f_send(int, const uint8_t *, uint32_t len, int32_t) {
    unpoison();
    return static_cast<int>(len);
}
// Takes one length byte; no input or a length of 0 means no answer (-1). A length beyond the rest
// is cut, e.g. length 10 with 3 bytes left gives 3. The buffer must span ISOTP_BUF_SIZE bytes; n
// is at most 255.
int f_recv(int, uint8_t *buf, uint32_t *len, uint32_t, int32_t) {
    unpoison();
    if (left == 0)
        return -1;
    size_t n = in[0];
    ++in;
    --left;
    if (n == 0)
        return -1;
    if (n > left)
        n = left;
    memcpy(buf, in, n);
    in += n;
    left -= n;
    *len = static_cast<uint32_t>(n);
    poisoned = buf + n;
    poisoned_len = ISOTP_BUF_SIZE - n;
    ASAN_POISON_MEMORY_REGION(poisoned, poisoned_len);
    return 0;
}
void f_pause(unsigned) { unpoison(); }
void f_flush(ecu_config *) { unpoison(); }
const seq_io io = {f_open, f_close, f_send, f_recv, f_pause, f_flush};

const char kSequence[] =
    "Flash_Seq_Num = 1\nSeq_Request_Data = 0x10 03\nSeq_Prog_Type = PRE_PROGRAMMING\nSeq_Response_Check_Required = yes\n"
    "Flash_Seq_Num = 2\nSeq_Request_Data = 0x27 01\nSeq_Prog_Type = PROGRAMMING\nSeq_Response_Check_Required = yes\n"
    "Flash_Seq_Num = 3\nSeq_Request_Data = 0x34 00 44 00 00 10 00 00 00 01 5E\nSeq_Response_Check_Required = yes\n"
    "Flash_Seq_Num = 4\nSeq_Request_Data = 0x36\n"
    "Flash_Seq_Num = 5\nSeq_Request_Data = 0x37\nSeq_Response_Check_Required = yes\n"
    "Flash_Seq_Num = 6\nSeq_Request_Data = 0x31 01 02 02\nSeq_Response_Check_Required = yes\n"
    "Flash_Seq_Num = 7\nSeq_Request_Data = 0x3E 80\n"
    "Flash_Seq_Num = 8\nSeq_Request_Data = 0x34 00 44 00 00 20 00 00 00 00 10\nSeq_Response_Check_Required = yes\n"
    "Flash_Seq_Num = 9\nSeq_Request_Data = 0x11 01\nSeq_Prog_Type = POST_PROGRAMMING\nSeq_Response_Check_Required = yes\n"
    "Flash_Seq_Num = 10\nSeq_Request_Data = 0x27 02\n";

// Zero-filled data of len bytes, with capacity equal to length.
srec_segment *segment(uint32_t addr, uint32_t len) {
    auto *s = static_cast<srec_segment *>(calloc(1, sizeof(srec_segment)));
    s->address = addr;
    s->length = len;
    s->capacity = len;
    s->data = static_cast<uint8_t *>(calloc(1, len));
    return s;
}

}  // namespace

extern "C" int ua_send_install_progress(const char *, const char *, int, int);

// The code prints its log lines on standard output; a run of millions of inputs must not.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_scratch::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char path[64];
    static bool ready = false;
    if (!ready) {
        // The sequence text goes once into an in-memory file reached through /proc/self/fd; the
        // descriptor stays open for the process.
        int fd = memfd_create("seq", 0);
        if (fd < 0 || write(fd, kSequence, sizeof kSequence - 1) != static_cast<ssize_t>(sizeof kSequence - 1))
            abort();
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        set_seq_io(&io);
        ready = true;
    }
    if (size < 1)
        return 0;
    dbg_level = 0;
    // Parsed afresh for each input because free_seq_parser releases it, along with the segments
    // attached below.
    seq_parser *seq = parse_seq_file(path, nullptr);
    if (!seq)
        abort();
    ecu_config *ecu = static_cast<ecu_config *>(calloc(1, sizeof(ecu_config)));
    strcpy(ecu->name, "ecu");
    // Bits of data[0]: 0–1 give the retry count 0–3, bit 2 the format, bit 3 a total of 0 or 350.
    // E.g. 0x0D gives 1 retry, BBMS, total 0.
    ecu->retry_count = data[0] & 3;
    ecu->data_format = (data[0] & 4) ? DATAFORMAT_VELQUORA_BBMS : DATAFORMAT_MOTOROLA;
    ecu->total_bytes = (data[0] & 8) ? 0 : 350;
    ecu->seq_parser = seq;
    // Each step whose request starts with 0x36 gets two segments of 300 and 50 bytes, together the
    // 350 set above.
    for (seq_step *s = seq->first; s; s = s->next) {
        if (s->request.bytes[0] == 0x36) {
            s->request.data_format = DATAFORMAT_MOTOROLA;
            s->request.srec = segment(0x1000, 300);
            s->request.srec->next = segment(0x1800, 50);
        }
    }
    in = data + 1;
    left = size - 1;
    execute_sequence(ecu, "pkg");
    // The last answer's buffer may still be poisoned when the runner returns.
    unpoison();
    free_seq_parser(seq);
    free(ecu);
    return 0;
}
