/*
 * Interns UUIDs through a fixed table of linked lists, so that equal bytes yield the same object.
 * Text is parsed into bytes first, and both kinds of input then meet in internBytes. That function
 * walks one bucket's list and appends a node at the tail when nothing matches.
 */
#include "utilities/OVUUID.h"

#include <atomic>
#include <cstring>

namespace {

struct Node {
    OVUUID::Bytes bytes;
    const OVUUID* uuid;
    std::atomic<Node*> next{nullptr};
};

// Must cover what bucketIndex can return: 4 bits and 8 bits make 12, so 0 to 4095.
constexpr size_t kBucketCount = 4096;

// Process-wide, append-only and lock-free: readers walk the lists while
// writers publish new tail nodes with compare-and-swap. Nodes and their UUID
// objects are never freed, so a pointer once read stays valid.
std::atomic<Node*> gBuckets[kBucketCount];

// First bytes 0x1A and 0x2B give 0xA2B, bucket 2603; the high half of byte 0 plays no part.
size_t bucketIndex(const OVUUID::Bytes& b) { return (static_cast<size_t>(b[0] & 0x0F) << 8) | b[1]; }

}  // namespace

// The friend of OVUUID through which the code here reaches its private constructor.
struct OVUUIDCacheAccess {
    static const OVUUID* make(const OVUUID::Bytes& b) { return new OVUUID(b); }
    static void destroy(const OVUUID* u) { delete u; }
};

OVUUID::OVUUID(const Bytes& bytes) : bytes_(bytes) {
    static const char* hex = "0123456789ABCDEF";
    text_.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 yield the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) text_.push_back('-');
        text_.push_back(hex[bytes_[i] >> 4]);
        text_.push_back(hex[bytes_[i] & 0x0F]);
    }
}

bool OVUUID::isNull() const {
    for (uint8_t b : bytes_)
        if (b) return false;
    return true;
}

namespace {

const OVUUID* internBytes(const OVUUID::Bytes& b) {
    std::atomic<Node*>* link = &gBuckets[bucketIndex(b)];
    Node* fresh = nullptr;
    for (;;) {
        Node* n = link->load(std::memory_order_acquire);
        while (n) {
            if (n->bytes == b) {
                // A node was built but another thread appended the same UUID first. The spare was
                // never published, so nobody else can hold it.
                if (fresh) {
                    OVUUIDCacheAccess::destroy(fresh->uuid);
                    delete fresh;
                }
                return n->uuid;
            }
            link = &n->next;
            n = link->load(std::memory_order_acquire);
        }
        if (!fresh) {
            fresh = new Node;
            fresh->bytes = b;
            fresh->uuid = OVUUIDCacheAccess::make(b);
        }
        Node* expected = nullptr;
        // Succeeds only while the tail link is still null, and publishes the fields filled in
        // above to threads that acquire the link.
        if (link->compare_exchange_strong(expected, fresh, std::memory_order_seq_cst))
            return fresh->uuid;
        // Another thread appended first: its node may be the match, so the
        // walk continues from the same link.
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool OVParseUUIDString(const char* text, OVUUID::Bytes& out) {
    if (!text) return false;
    size_t byte = 0;
    // Returns at the first bad character, the terminator included, so a short string is not read
    // past its end. Groups have even lengths, so the second digit of a pair never falls on a dash
    // position. On failure, out may already be partly written.
    for (size_t i = 0; i < 36; ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        int hi = hexValue(c);
        if (hi < 0) return false;
        int lo = hexValue(text[++i]);
        if (lo < 0) return false;
        out[byte++] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return text[36] == '\0';
}

const OVUUID* uuidForBytes(const uint8_t* bytes) {
    if (!bytes) return nullptr;
    OVUUID::Bytes b;
    std::memcpy(b.data(), bytes, 16);
    return internBytes(b);
}

const OVUUID* uuidForString(const char* text) {
    OVUUID::Bytes b;
    if (!OVParseUUIDString(text, b)) return nullptr;
    return internBytes(b);
}

const OVUUID* uuidForString(const std::string& text) { return uuidForString(text.c_str()); }
