// Bounded FIFO queue: a ring of nodes whose tail links back to the head.
#include "flashagent_common.h"

#include <cstdlib>
#include <cstring>

extern "C" {
// Keeps a FIFO of byte copies in singly linked nodes whose tail always points back to the head,
// capped at CIRCULAR_QUEUE_MAX entries. Enqueue copies the caller's bytes into a fresh block,
// dequeue copies them out and frees the node, and flush and deinit drain the queue through
// dequeue. Every block comes from counted_malloc and goes back through counted_free, so malloc_cnt
// minus free_cnt is the number of this file's blocks still allocated.
FLASHECU_API long malloc_cnt = 0;
FLASHECU_API long free_cnt = 0;
}

namespace {
void *counted_malloc(size_t size) {
    // A zero size still gets one byte, so an empty item yields a distinct non-null block that is
    // counted as an allocation.
    void *p = malloc(size ? size : 1);
    if (p)
        ++malloc_cnt;
    return p;
}
void counted_free(void *p) {
    if (p) {
        ++free_cnt;
        free(p);
    }
}
}  // namespace

extern "C" circular_queue *circular_queue_init(void) {
    auto *q = static_cast<circular_queue *>(counted_malloc(sizeof(circular_queue)));
    if (!q) {
        FA_LOG(FA_LOG_ERR, "Can't allocate memory to queue\n");
        return nullptr;
    }
    memset(q, 0, sizeof *q);
    return q;
}

extern "C" int circular_buf_enqueue(circular_queue *q, const void *data, size_t size) {
    if (!q) {
        FA_LOG(FA_LOG_ERR, "queue is NULL\n");
        return -1;
    }
    if (q->count >= CIRCULAR_QUEUE_MAX) {
        FA_LOG(FA_LOG_ERR, "Queue Overflow!!\n");
        return -1;
    }
    auto *node = static_cast<cq_node *>(counted_malloc(sizeof(cq_node)));
    void *copy = counted_malloc(size);
    // Either allocation may have failed, so both are released (counted_free skips the null one)
    // and the queue is left unchanged.
    if (!node || !copy) {
        counted_free(node);
        counted_free(copy);
        FA_LOG(FA_LOG_ERR, "Can't allocate memory to queue\n");
        return -1;
    }
    if (size)
        memcpy(copy, data, size);
    node->data = copy;
    node->size = size;
    if (!q->head) {
        q->head = node;
    } else {
        q->tail->next = node;
    }
    q->tail = node;
    // Example: after enqueuing A then B, head is A, tail is B and B->next is A. A lone first item
    // links to itself.
    node->next = q->head;
    ++q->count;
    return 0;
}

extern "C" int circular_buf_dequeue(circular_queue *q, void *out, size_t *size_out) {
    if (!q) {
        FA_LOG(FA_LOG_ERR, "queue is NULL\n");
        return -1;
    }
    if (!q->head || q->count == 0) {
        FA_LOG(FA_LOG_ERR, "Queue Underflow\n");
        return -1;
    }
    cq_node *node = q->head;
    // out must hold node->size bytes. The size is reported through size_out, and a null out just
    // discards the data.
    if (out && node->size)
        memcpy(out, node->data, node->size);
    if (size_out)
        *size_out = node->size;
    if (--q->count == 0) {
        q->head = q->tail = nullptr;
    } else {
        q->head = node->next;
        // Example: dequeuing from A,B leaves head B with B->next pointing to B itself, which keeps
        // the ring closed.
        q->tail->next = q->head;
    }
    counted_free(node->data);
    counted_free(node);
    return 0;
}

extern "C" int circular_queue_flush_all(circular_queue *q) {
    if (!q) {
        FA_LOG(FA_LOG_ERR, "queue is NULL\n");
        return -1;
    }
    while (q->count > 0)
        (void)circular_buf_dequeue(q, nullptr, nullptr);
    return 0;
}

extern "C" int circular_queue_deinit(circular_queue **q) {
    if (!q || !*q) {
        FA_LOG(FA_LOG_ERR, "queue is NULL\n");
        return -1;
    }
    circular_queue_flush_all(*q);
    // The caller's pointer is cleared, so a second deinit hits the null check instead of freeing
    // again.
    counted_free(*q);
    *q = nullptr;
    return 0;
}

extern "C" void print_cq(const circular_queue *q) {
    if (!q) {
        FA_LOG(FA_LOG_ERR, "queue is NULL %p\n", static_cast<const void *>(q));
        return;
    }
    FA_LOG(FA_LOG_DBG, "\n\n*****************************\n");
    FA_LOG(FA_LOG_DBG, "Total Buffer Count = %d:: F=%p and R=%p\n", q->count, static_cast<void *>(q->head),
           static_cast<void *>(q->tail));
    const cq_node *node = q->head;
    for (int i = 0; i < q->count && node; ++i, node = node->next) {
        FA_LOG(FA_LOG_DBG, "%d:\n", i);
        FA_LOG(FA_LOG_DBG, "data = %p and data[0]=%02x\n", node->data,
               node->size ? static_cast<const unsigned char *>(node->data)[0] : 0);
        FA_LOG(FA_LOG_DBG, "size = %d \n", static_cast<int>(node->size));
        FA_LOG(FA_LOG_DBG, "next = %p \n", static_cast<void *>(node->next));
    }
    FA_LOG(FA_LOG_DBG, "*********************************\n\n");
}
