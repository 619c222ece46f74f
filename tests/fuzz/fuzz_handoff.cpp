// The hand-off receiver's request parser on arbitrary bytes from a peer, read as a stream of
// requests: a request counts as complete only when all its bytes are there and within the size
// limit, its data lies inside what was received, and every shorter part of it is incomplete.
#include "platform/internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t HEADER = 32;
constexpr uint32_t LIMIT = 64 * 1024;

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    unsigned sum = 0;
    for (;;) {
        HandoffRequest request;
        const HandoffParse parsed = handoff_parse_request(data + at, size - at, &request);
        if (parsed == HandoffParse::INVALID) {
            check(size - at >= HEADER);  // judged only once the header is there
            break;
        }
        if (parsed == HandoffParse::INCOMPLETE) {
            if (size - at >= HEADER) {
                uint32_t announced;
                memcpy(&announced, data + at + 12, 4);
                check(announced <= LIMIT && size - at - HEADER < announced);
            }
            break;
        }
        check(request.message == WM_COPYDATA);
        check(request.size <= LIMIT);
        check(request.length == HEADER + request.size && request.length <= size - at);
        check(request.data == data + at + HEADER);
        for (uint32_t i = 0; i < request.size; ++i) sum += request.data[i];  // inside what was received
        // Every shorter part of this request waits for more.
        HandoffRequest part;
        for (size_t cut : {(size_t)0, (size_t)1, HEADER - 1, HEADER, request.length - 1}) {
            if (cut >= request.length) continue;
            check(handoff_parse_request(data + at, cut, &part) == HandoffParse::INCOMPLETE);
        }
        at += request.length;
    }
    return sum == 0xFFFFFFFFu;  // keeps the reads from being optimised away
}
