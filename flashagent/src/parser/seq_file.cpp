// Sequence file: KEY=VALUE lines into the communication section and the numbered steps, each request
// and response definition expanded into its frame bytes at once.
#include "file_io.h"
#include "seq_parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

// Holds the last SECURITY_LIB value that comm_key read. parse_seq_file copies it into each new
// comm section, so a file without a SECURITY_LIB key keeps the library path of the file parsed
// before it.
char gSecurity_lib[512];

namespace {

// read_file reports and skips longer lines. Its own buffer is kLineMax + 1 bytes so that the
// terminator fits.
constexpr size_t kLineMax = 1023;  // a 1024-byte line buffer

const odx_segment kEmptyBlock{};

// strtoll with base 0 picks the base from the prefix: "0x1F" gives 31, "010" gives 8 and "12"
// gives 12. Text with no leading number gives 0. The result is narrowed to int32_t.
int32_t number(const char *text) { return static_cast<int32_t>(strtoll(text, nullptr, 0)); }

// Copies text into a fixed char array, with the array's own size as the bound, so callers never
// pass a length.
template <size_t N> void store(char (&field)[N], const char *text) { strcpy_s(field, text, N); }

// Frees the name only when the frame owns it. A name borrowed from the block by expand's Data
// token is only dropped. Resetting both fields lets the function run twice without a double free.
void clear_data_file(seq_frame *f) {
    if (f->data_file_owned)
        free(f->data_file_name);
    f->data_file_name = nullptr;
    f->data_file_owned = 0;
}

// The srec list is freed only when the frame is not sharing it. Shared lists are freed by
// free_seq_parser through srec_lists. The seq_var objects behind the references stay in seq->vars.
void free_frame(seq_frame *f) {
    clear_data_file(f);
    if (!f->srec_shared)
        free_srec_segments(f->srec);
    f->srec = nullptr;
    f->srec_shared = 0;
    // Saves next before freeing the node, because the node's memory is gone after free.
    for (seq_var_ref *r = f->refs; r;) {
        seq_var_ref *next = r->next;
        free(r);
        r = next;
    }
    f->refs = nullptr;
}

void free_steps(seq_parser *seq) {
    for (seq_step *s = seq->first; s;) {
        seq_step *next = s->next;
        free_frame(&s->request);
        free_frame(&s->response);
        free(s);
        s = next;
    }
    // Resetting head, tail and count lets new_step append to an empty list after a restart.
    seq->first = seq->last = nullptr;
    seq->step_count = 0;
}

void free_vars(seq_parser *seq) {
    for (seq_var *v = seq->vars; v;) {
        seq_var *next = v->next;
        free(v->name);
        free(v);
        v = next;
    }
    seq->vars = nullptr;
}

// Linear, case-sensitive search by exact name. add_reference looks names up before creating one,
// so each name appears at most once.
seq_var *find_var(const seq_parser *seq, const char *name) {
    for (seq_var *v = seq->vars; v; v = v->next)
        if (strcmp(v->name, name) == 0)
            return v;
    return nullptr;
}

// Reads an optional ":n" (automatic base) at d[*i]; keeps dflt without one.
long long optional_count(const char *d, size_t *i, long long dflt) {
    // Without a colon, *i stays put. With a colon but no digits, strtoll sets end just past the
    // colon, so 0 is returned and the colon is consumed. For "BLOCKID:3", this returns 3 and
    // leaves *i after the "3".
    if (d[*i] != ':')
        return dflt;
    char *end;
    long long v = strtoll(d + *i + 1, &end, 0);
    *i = static_cast<size_t>(end - d);
    return v;
}

// Case-insensitive prefix match, tried only when at least strlen(word) characters remain. Any text
// that starts with the word matches, so "DataX" matches "Data".
bool token(const char *d, size_t i, size_t n, const char *word) {
    size_t len = strlen(word);
    return n - i >= len && strncasecmp(d + i, word, len) == 0;
}

// A variable reference whose text starts at d[start] ("$" already passed); records it at offset o and
// fills its bytes with 0xEE. Returns the reference's length, or -1 when it does not fit the frame.
long long add_reference(seq_parser *seq, seq_frame *f, const char *d, size_t n, size_t *i, size_t start, uint32_t o,
                        long long dflt) {
    // The reference text runs to the next '+'. Without one, it runs to the end of the definition,
    // but at most SEQ_VAR_NAME_MAX characters. For "$cnt%1:2+AA", the text is "cnt%1:2" and *i
    // stops at the '+'.
    size_t plus = start;
    while (plus < n && d[plus] != '+')
        ++plus;
    size_t end = plus < n ? plus : std::min(n, start + SEQ_VAR_NAME_MAX);
    *i = end;
    std::string text(d + start, end - start);
    // The name ends at the first '%' or ':'. Without either, the whole text is the name.
    size_t name_end = text.find_first_of("%:");
    std::string name = text.substr(0, name_end);
    // Names starting with "str" carry a decimal string length after the prefix. "str16" gives 16,
    // while "strX" and names without the prefix give 0.
    long long strn = name.compare(0, 3, "str") == 0 ? strtoll(name.c_str() + 3, nullptr, 10) : 0;
    long long increment = 0, length = dflt;
    // '%' introduces the increment and ':' the byte length, both in automatic base. "cnt%1:2"
    // gives increment 1 and length 2. Without ':', the length stays dflt: 4 for '$', 32 for Key
    // and Seed.
    if (name_end != std::string::npos) {
        size_t k = name_end;
        if (text[k] == '%') {
            char *e;
            increment = strtoll(text.c_str() + k + 1, &e, 0);
            k = static_cast<size_t>(e - text.c_str());
        }
        if (k < text.size() && text[k] == ':')
            length = strtoll(text.c_str() + k + 1, nullptr, 0);
    }
    if (length > SEQ_VAR_VALUE_SIZE)
        length = SEQ_VAR_VALUE_SIZE;
    // The check runs after the clamp to SEQ_VAR_VALUE_SIZE, so only a negative length or a
    // reference running past SEQ_FRAME_SIZE fails. *i has already advanced, but expand stops
    // anyway.
    if (length < 0 || o + length > SEQ_FRAME_SIZE)
        return -1;
    if (name.size() > SEQ_VAR_NAME_MAX)
        name.resize(SEQ_VAR_NAME_MAX);
    FA_LOG(FA_LOG_INFO, "%s, namelen=%d, deflen=%d\n", name.c_str(), static_cast<int>(name.size()),
           static_cast<int>(length));
    // Variables are shared by name across all steps and both frames. The first reference creates
    // the variable at the head of seq->vars.
    seq_var *var = find_var(seq, name.c_str());
    if (!var) {
        var = static_cast<seq_var *>(f_malloc(sizeof(seq_var)));
        var->name = f_strdup(name.c_str());
        var->next = seq->vars;
        seq->vars = var;
    }
    // A length above 8 becomes the string length itself; otherwise the "str" number is used.
    // "$str20:4" gives 20, and "Key" with its default 32 gives 32. Each later reference to the
    // same name overwrites the value.
    var->str_len = static_cast<int32_t>(length > 8 ? length : strn);
    FA_LOG(FA_LOG_INFO, "***var*** %s %d\n", var->name, var->str_len);
    auto *ref = static_cast<seq_var_ref *>(f_malloc(sizeof(seq_var_ref)));
    ref->var = var;
    ref->offset = o;
    ref->length = static_cast<uint32_t>(length);
    ref->increment = static_cast<int32_t>(increment);
    // References are pushed at the head, so f->refs lists them in reverse order of appearance.
    ref->next = f->refs;
    f->refs = ref;
    memset(f->bytes + o, 0xEE, static_cast<size_t>(length));
    // expand adds the returned length to its output offset, so the next item starts right after
    // the 0xEE placeholder.
    return length;
}

// Expands the frame's definition into its bytes. On failure the bytes written so far stay and the
// length keeps its previous value.
bool expand(seq_parser *seq, seq_step *step, seq_frame *f) {
    // Walks the definition with i as the read position and o as the write offset into f->bytes.
    const char *d = f->definition;
    size_t n = strlen(d), i = 0;
    uint32_t o = 0;
    const odx_segment *blk = seq->block;
    while (i < n) {
        char c = d[i];
        // Blanks, tabs and '+' only separate items. clean_line has already removed blanks from
        // file input.
        if (c == ' ' || c == '\t' || c == '+') {
            ++i;
            continue;
        }
        // Skipping the prefix makes "0x10 0x02" and "1002" produce the same two bytes. Reading d[i
        // + 1] stays in bounds because the string is null-terminated.
        if (c == '0' && (d[i + 1] == 'x' || d[i + 1] == 'X')) {
            i += 2;
            continue;
        }
        // Writes no frame bytes. The optional count is read and discarded. The request then points
        // at the block's data file and size, which the transfer later sends.
        if (token(d, i, n, "Data")) {
            i += 4;
            optional_count(d, &i, 0);
            clear_data_file(f);
            f->data_file_name = const_cast<char *>(blk->data_file);  // the block's, not owned
            f->data_file_size = static_cast<uint32_t>(blk->block_size);
            continue;
        }
        // Each token writes a big-endian field from the current block. The defaults are 4 bytes
        // for counter, start address and size, and 2 bytes for BLOCKID. A ":n" suffix overrides
        // them.
        enum Value { Counter, StartAddr, Size, BlockId };
        static const struct {
            const char *word;
            Value value;
            long long dflt;
        } block_tokens[] = {{"BLOCK_COUNTER", Counter, 4}, {"BLOCK_StartAddr", StartAddr, 4}, {"BLOCK_Size", Size, 4},
                            {"BLOCKID", BlockId, 2}};
        bool matched = false;
        for (const auto &t : block_tokens) {
            if (!token(d, i, n, t.word))
                continue;
            matched = true;
            i += strlen(t.word);
            long long bytes = optional_count(d, &i, t.dflt);
            uint64_t value = t.value == Counter ? blk->block_counter
                             : t.value == StartAddr ? blk->start_addr
                             : t.value == Size      ? blk->block_size
                                                    : blk->block_index;
            // The start address is also kept in the frame, narrowed to 32 bits.
            if (t.value == StartAddr)
                f->block_start_addr = static_cast<uint32_t>(blk->start_addr);
            if (bytes > 0 && o + static_cast<unsigned long long>(bytes) > SEQ_FRAME_SIZE)
                return false;
            // Writes the low `bytes` bytes, most significant first. BLOCK_Size:3 with size
            // 0x012345 yields 01 23 45. A count of 0 writes nothing and leaves o unchanged.
            if (bytes >= 1 && bytes <= 7)
                for (long long k = 0; k < bytes; ++k)
                    f->bytes[o + k] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - k)));
            if (bytes > 0)
                o += static_cast<uint32_t>(bytes);
            break;
        }
        if (matched)
            continue;
        // Copies the block's ident, 20 bytes by default, into the frame. Counts above
        // ODX_IDENT_MAX or past the frame end fail.
        if (token(d, i, n, "HASH")) {
            i += 4;
            long long bytes = optional_count(d, &i, 20);
            if (bytes < 0 || bytes > ODX_IDENT_MAX || o + bytes > SEQ_FRAME_SIZE)
                return false;
            memcpy(f->bytes + o, blk->ident, static_cast<size_t>(bytes));
            o += static_cast<uint32_t>(bytes);
            continue;
        }
        // -2 means "not a reference token", so the item is parsed as a hex pair. add_reference
        // returns -1 for a failure and otherwise the byte count.
        long long len = -2;
        if (c == '$') {
            // For '$' the name starts after the dollar sign. Key and Seed keep the word as the
            // start of the variable name.
            len = add_reference(seq, f, d, n, &i, i + 1, o, 4);
        } else if (token(d, i, n, "Key")) {
            len = add_reference(seq, f, d, n, &i, i, o, 32);
        } else if (token(d, i, n, "Seed")) {
            // A Seed reference also makes the step check its response and fixes the frame's
            // declared length at 34, whatever length the reference has.
            len = add_reference(seq, f, d, n, &i, i, o, 32);
            step->check_response = 1;
            f->declared_length = 34;
        }
        if (len == -1)
            return false;
        if (len >= 0) {
            o += static_cast<uint32_t>(len);
            continue;
        }
        // Everything else must be two hex digits. A negative hex_pair result, a single trailing
        // character or a full frame ends the expansion with failure.
        int b = i + 1 < n ? flashecu::hex_pair(d + i) : -1;
        if (b < 0 || o >= SEQ_FRAME_SIZE)
            return false;
        f->bytes[o++] = static_cast<uint8_t>(b);
        i += 2;
    }
    // The length is updated only on success, so a failed expansion keeps the previous length.
    f->length = o;
    return true;
}

// Handles the lines before the first Flash_Seq_Num. Keys are matched case-insensitively. Numeric
// keys go through the member-pointer table and number(), so "0x7E0" is read as hex. Unknown keys
// are only logged.
void comm_key(seq_parser *seq, const char *key, const char *value) {
    comm_cfg *c = seq->comm;
    if (!c) {
        FA_LOG(FA_LOG_ERR, "Error: seq->comm_cfg is null\n");
        return;
    }
    static const struct {
        const char *key;
        int32_t comm_cfg::*field;
    } numbers[] = {{"CAN_ECU_TX_ID_Length", &comm_cfg::CAN_ECU_TX_ID_Length},
                   {"CAN_ECU_TX_ID", &comm_cfg::CAN_ECU_TX_ID},
                   {"CAN_ECU_RX_ID_Length", &comm_cfg::CAN_ECU_RX_ID_Length},
                   {"CAN_ECU_RX_ID", &comm_cfg::CAN_ECU_RX_ID},
                   {"MAX_ECU_TX_SINGLE_FRAME", &comm_cfg::MAX_ECU_TX_SINGLE_FRAME},
                   {"MAX_ECU_RX_SINGLE_FRAME", &comm_cfg::MAX_ECU_RX_SINGLE_FRAME},
                   {"BS", &comm_cfg::BS},
                   {"ST_MIN", &comm_cfg::ST_MIN},
                   {"TP_BUFFER_SIZE", &comm_cfg::TP_BUFFER_SIZE}};
    if (strcasecmp(key, "CommunicationType") == 0) {
        store(c->CommunicationType, value);
        return;
    }
    if (strcasecmp(key, "SECURITY_LIB") == 0) {
        // Also stored globally so that later parsers start with this library path.
        store(c->SECURITY_LIB, value);
        store(gSecurity_lib, value);
        return;
    }
    for (const auto &k : numbers) {
        if (strcasecmp(key, k.key) == 0) {
            c->*k.field = number(value);
            return;
        }
    }
    FA_LOG(FA_LOG_ERR, "Unknown key: %s, value: %s\n", key, value);
}

bool yes(const char *value) { return strcasecmp(value, "yes") == 0; }

// Applies a key to the most recently created step. new_step runs first for Flash_Seq_Num, so that
// key lands on its own new step.
void step_key(seq_parser *seq, const char *key, const char *value) {
    seq_step *s = seq->last;
    FA_LOG(FA_LOG_INFO, "sequence step = %s\n", key);
    if (!s) {
        FA_LOG(FA_LOG_ERR, "Error: step is null\n");
        return;
    }
    clear_data_file(&s->request);
    auto is = [key](const char *k) { return strcasecmp(key, k) == 0; };
    if (is("Flash_Seq_Num")) {
        s->number = number(value);
    } else if (is("Seq_Name")) {
        store(s->name, value);
    } else if (is("Seq_Type")) {
        store(s->type, value);
    } else if (is("SequenceExpectPendingResponse")) {
        s->expect_pending = yes(value);
    } else if (is("Seq_Request_length")) {
        s->request.declared_length = number(value);
    } else if (is("Seq_Request_Data_Type")) {
        store(s->request.data_type, value);
    } else if (is("Seq_Request_Data")) {
        store(s->request.definition, value);
        if (!expand(seq, s, &s->request))
            FA_LOG(FA_LOG_INFO, "Error expanding request data: %s\n", value);
    } else if (is("Seq_Response_length")) {
        s->response.declared_length = number(value);
    } else if (is("Seq_Response_Data_Type")) {
        store(s->response.data_type, value);
    } else if (is("Seq_Response_Data")) {
        store(s->response.definition, value);
        if (!expand(seq, s, &s->response))
            FA_LOG(FA_LOG_INFO, "Error expanding response data: %s\n", value);
    } else if (is("Seq_Response_Check_Required")) {
        // A Seed reference may already have set the check. A later "no" here does not clear it.
        if (!s->check_response)
            s->check_response = yes(value);
    } else if (is("Seq_Prog_Type")) {
        // The values are compared case-sensitively, unlike the keys. Any other value leaves
        // prog_type as it was.
        if (strcmp(value, "PRE_PROGRAMMING") == 0)
            s->prog_type = PRE_PROGRAMMING;
        else if (strcmp(value, "PROGRAMMING") == 0)
            s->prog_type = PROGRAMMING;
        else if (strcmp(value, "POST_PROGRAMMING") == 0)
            s->prog_type = POST_PROGRAMMING;
        else
            FA_LOG(FA_LOG_INFO, "No Type Specified\n");
    } else {
        FA_LOG(FA_LOG_ERR, "Unknown key: %s, value: %s\n", key, value);
    }
    // Recomputed after every key. A data file wins over a response check, which wins over pending
    // responses, so the step's kind reflects its state after its last key.
    s->kind = s->request.data_file_name ? SEQ_KIND_DATA_FILE
              : s->check_response       ? SEQ_KIND_CHECK
              : s->expect_pending       ? SEQ_KIND_PENDING
                                        : SEQ_KIND_PLAIN;
}

// A step numbered 1 restarts the list. Earlier steps and all variables are freed, so a file that
// starts over at 1 keeps only the last run of steps.
void new_step(seq_parser *seq, const char *value) {
    if (number(value) == 1) {
        free_steps(seq);
        free_vars(seq);
    }
    auto *s = static_cast<seq_step *>(f_malloc(sizeof(seq_step)));
    s->request.direction = SEQ_REQUEST;
    s->response.direction = SEQ_RESPONSE;
    s->request.step = s->response.step = s;
    s->response_count = 1;
    s->kind = SEQ_KIND_PLAIN;
    s->parser = seq;
    (seq->last ? seq->last->next : seq->first) = s;
    seq->last = s;
    ++seq->step_count;
}

// Cuts comments and line ends, removes every blank and tab.
void clean_line(char *line) {
    // '#' is cut before '//', and both cut inside values as well. "A=1#x//y" becomes "A=1".
    // Removing blanks also joins words in values: "Seq_Name = Erase Flash" becomes
    // "Seq_Name=EraseFlash".
    if (char *p = strchr(line, '#'))
        *p = '\0';
    if (char *p = strstr(line, "//"))
        *p = '\0';
    line[strcspn(line, "\r\n")] = '\0';
    char *w = line;
    for (char *r = line; *r; ++r)
        if (*r != ' ' && *r != '\t')
            *w++ = *r;
    *w = '\0';
}

// Lines before the first Flash_Seq_Num fill the communication section, and later lines fill the
// newest step. If the file cannot be opened, the parser stays without steps.
void read_file(seq_parser *seq, const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FA_LOG(FA_LOG_ERR, "Error: fopen failed %s\n", path);
        return;
    }
    flashecu::LineReader in(fd, kLineMax);
    char line[kLineMax + 1];
    for (;;) {
        std::string_view raw;
        auto st = in.next(raw);
        if (st == flashecu::LineReader::End || st == flashecu::LineReader::Error)
            break;
        if (st == flashecu::LineReader::TooLong) {
            FA_LOG(FA_LOG_ERR, "error %s:%u  line longer than %zu characters\n", path, in.line_number(), kLineMax);
            continue;
        }
        memcpy(line, raw.data(), raw.size());
        line[raw.size()] = '\0';
        // Keeps the unedited text for the error message, because clean_line rewrites the buffer in
        // place.
        std::string as_read(line);
        clean_line(line);
        if (!*line)
            continue;
        // Splits at the first '=', so the value may itself contain '='.
        char *eq = strchr(line, '=');
        if (!eq) {
            FA_LOG(FA_LOG_ERR, "error %s:%u  %s\n", path, in.line_number(), as_read.c_str());
            continue;
        }
        *eq = '\0';
        const char *key = line, *value = eq + 1;
        // An oversized key or value drops the whole line instead of storing a cut-off value.
        if (strlen(key) >= SEQ_TEXT_SIZE || strlen(value) >= SEQ_TEXT_SIZE) {
            FA_LOG(FA_LOG_ERR, "Error: key %s  value %s too long\n", key, value);
            continue;
        }
        FA_LOG(FA_LOG_INFO, "Key: %s, Value: %s\n", key, value);
        // Flash_Seq_Num first creates the step, then falls through to step_key, which records the
        // step's number.
        if (strcasecmp(key, "Flash_Seq_Num") == 0)
            new_step(seq, value);
        if (seq->last)
            step_key(seq, key, value);
        else
            comm_key(seq, key, value);
    }
    close(fd);
    // Responses that arrive in several parts: as many as the string variables need.
    for (seq_step *s = seq->first; s; s = s->next) {
        s->response_count = 1;
        if (strcmp(s->type, "MultiFrame") != 0)
            continue;
        long long strings = 0, lengths = 0;
        for (seq_var_ref *r = s->response.refs; r; r = r->next) {
            if (r->var->str_len > 0) {
                strings += r->var->str_len;
                lengths += r->length;
            }
        }
        if (lengths != 0)
            s->response_count = static_cast<int32_t>((lengths + strings - 1) / lengths);
    }
}

}  // namespace

// Always returns a parser for a non-null path, even when the file cannot be opened. Only the path
// pointer is stored, so the caller's string must outlive the parser.
extern "C" seq_parser *parse_seq_file(const char *path, const odx_segment *block) {
    if (!path) {
        FA_LOG(FA_LOG_ERR, "Error: flash_seq_file is null\n");
        return nullptr;
    }
    auto *seq = static_cast<seq_parser *>(f_malloc(sizeof(seq_parser)));
    seq->comm = static_cast<comm_cfg *>(f_malloc(sizeof(comm_cfg)));
    store(seq->comm->SECURITY_LIB, gSecurity_lib);
    seq->path = path;
    if (!block) {
        // Without a block, the first entry of the null ODX file is used; failing that,
        // kEmptyBlock.
        seq->null_odx = null_odx_file();
        block = seq->null_odx ? &seq->null_odx->odx_data[0] : &kEmptyBlock;
    }
    seq->block = block;
    read_file(seq, path);
    return seq;
}

// Also frees the hex images and the shared srec lists, which steps marked srec_shared point into
// but never free.
extern "C" void free_seq_parser(seq_parser *seq) {
    if (!seq)
        return;
    free_steps(seq);
    free_vars(seq);
    free(seq->comm);
    free_odx_parser(seq->null_odx);
    for (uint32_t i = 0; i < seq->hex_image_count; ++i)
        free_intel_hex_buffer(seq->hex_images[i], nullptr, nullptr);
    free(seq->hex_images);
    for (uint32_t i = 0; i < seq->srec_list_count; ++i)
        free_srec_segments(seq->srec_lists[i]);
    free(seq->srec_lists);
    free(seq);
}

// Returns a pointer into the variable's own value buffer. The pointer is valid until the parser is
// freed. Unknown names give null.
extern "C" const uint8_t *get_seq_StrVar(const seq_parser *seq, const char *name) {
    if (!seq || !name)
        return nullptr;
    const seq_var *v = find_var(seq, name);
    return v ? v->value : nullptr;
}

extern "C" void print_comm_info(const comm_cfg *c) {
    if (!c)
        return;
    FA_LOG(FA_LOG_INFO, "Communication configuration data\n");
    FA_LOG(FA_LOG_INFO, "CommunicationType: %s\n", c->CommunicationType);
    FA_LOG(FA_LOG_INFO, "CAN_ECU_TX_ID_Length: %d\n", c->CAN_ECU_TX_ID_Length);
    FA_LOG(FA_LOG_INFO, "CAN_ECU_TX_ID: 0x%x\n", c->CAN_ECU_TX_ID);
    FA_LOG(FA_LOG_INFO, "CAN_ECU_RX_ID_Length: %d\n", c->CAN_ECU_RX_ID_Length);
    FA_LOG(FA_LOG_INFO, "CAN_ECU_RX_ID: 0x%x\n", c->CAN_ECU_RX_ID);
    FA_LOG(FA_LOG_INFO, "MAX_ECU_TX_SINGLE_FRAME: %d\n", c->MAX_ECU_TX_SINGLE_FRAME);
    FA_LOG(FA_LOG_INFO, "MAX_ECU_RX_SINGLE_FRAME: %d\n", c->MAX_ECU_RX_SINGLE_FRAME);
    FA_LOG(FA_LOG_INFO, "BS: %d\n", c->BS);
    FA_LOG(FA_LOG_INFO, "ST_MIN: %d\n", c->ST_MIN);
    FA_LOG(FA_LOG_INFO, "TP_BUFFER_SIZE: %d\n", c->TP_BUFFER_SIZE);
    FA_LOG(FA_LOG_INFO, "SECURITY_LIB: %s\n", c->SECURITY_LIB);
}

namespace {
// References are labelled "str" or "var" by their name prefix.
void print_frame(const seq_frame *f) {
    FA_LOG(FA_LOG_INFO, "  %s data type: %s\n", f->direction == SEQ_REQUEST ? "Request " : "Response", f->data_type);
    FA_LOG(FA_LOG_INFO, "  %s data: %s\n", f->direction == SEQ_REQUEST ? "Request " : "Response", f->definition);
    FA_LOG(FA_LOG_INFO, "  %s length: %d\n", f->direction == SEQ_REQUEST ? "Request " : "Response", f->declared_length);
    for (const seq_var_ref *r = f->refs; r; r = r->next)
        FA_LOG(FA_LOG_INFO, "    %s %s offset=%u length=%u increment=%d\n",
               strncmp(r->var->name, "str", 3) == 0 ? "str" : "var", r->var->name, r->offset, r->length, r->increment);
    if (f->data_file_name)
        FA_LOG(FA_LOG_INFO, "    data file: %s size: %u\n", f->data_file_name, f->data_file_size);
}
}  // namespace

extern "C" void print_seq_info(const seq_parser *seq) {
    if (!seq)
        return;
    for (const seq_step *s = seq->first; s; s = s->next) {
        FA_LOG(FA_LOG_INFO, "Step %d: %s type: %s pending: %s\n", s->number, s->name, s->type,
               s->expect_pending ? "true" : "false");
        print_frame(&s->request);
        print_frame(&s->response);
        FA_LOG(FA_LOG_INFO, "  response count: %d check: %d\n", s->response_count, s->check_response);
    }
}

// String variables show only their length. Other variables show all SEQ_VAR_VALUE_SIZE value bytes
// as hex.
extern "C" void print_seq_vars(const seq_parser *seq) {
    if (!seq)
        return;
    for (const seq_var *v = seq->vars; v; v = v->next) {
        if (v->str_len > 0) {
            FA_LOG(FA_LOG_INFO, "%s string length %d\n", v->name, v->str_len);
        } else {
            char hex[2 * SEQ_VAR_VALUE_SIZE + 1];
            // Each snprintf writes two digits plus a terminator, which the next call overwrites.
            // The last terminator ends the string.
            for (int i = 0; i < SEQ_VAR_VALUE_SIZE; ++i)
                snprintf(hex + 2 * i, 3, "%02X", v->value[i]);
            FA_LOG(FA_LOG_INFO, "%s %s\n", v->name, hex);
        }
    }
}
