// The pattern engine: the compiler of the pattern language, its interpreter, and the String
// operations find, extract and replace on top of them.
#include "pattern.h"
#include "string.h"

#include <cstring>

#include "../platform/win32.h"
#include "../report/verify.h"

// ------------------------------------------------------------------ pattern engine

namespace {

enum : uint8_t { FLAG_NOCASE = 1, FLAG_GLOBAL = 2, FLAG_REPORT_END = 4 };
enum : uint8_t { CLASS_WORD = 1, CLASS_NUMBER = 2, CLASS_SPACE = 4 };

enum StepKind : uint8_t {
    STEP_HEAD,
    STEP_LITERAL,
    STEP_LITERAL_NOCASE,
    STEP_ANY,
    STEP_CLASS,
    STEP_AT_START,
    STEP_AT_END,
    STEP_MARK_START,
    STEP_MARK_END,
    STEP_OPT_BEGIN,
    STEP_OPT_GREEDY_BEGIN,
    STEP_OPT_END,
    STEP_STAR_BEGIN,
    STEP_STAR_END,
    STEP_STAR_POSS_BEGIN,
    STEP_STAR_POSS_END,
    STEP_PLUS_BEGIN,
    STEP_PLUS_END,
    STEP_PLUS_POSS_BEGIN,
    STEP_PLUS_POSS_END,
    STEP_ACCEPT,
};

// Bytes each step counts toward the code area, as its machine-code form would take.
constexpr uint8_t STEP_SIZE[] = {0, 9, 17, 9, 17, 12, 9, 6, 6, 12, 16, 0, 26, 2, 6, 10, 19, 2, 7, 19, 2};
constexpr int CODE_AREA_SIZE = 4096;
static_assert(sizeof STEP_SIZE == STEP_ACCEPT + 1, "a size for every step kind");
// Steps take at least 6 bytes on average (a mark 6, an optional's begin and end 12, every
// other end step comes with a larger begin), so this many always suffice.
constexpr int MAX_STEPS = CODE_AREA_SIZE / 6 + 2;
constexpr int MAX_GROUPS = 10;
constexpr char OPERATORS[] = "}?*+.wds^$()<>iIgr";

// The compiled form: the steps in chain order. A quantifier's begin step knows the
// index of the step just behind its end step.
struct Step {
    uint8_t kind;
    uint8_t argument;
    uint16_t after;
};

// The engine's state: the pattern compiled last (its steps, flags and size), the case and class
// tables (built by the first compilation), and the subject and marks of the run under way.
struct PatternEngine {
    Step pattern_code[MAX_STEPS];
    uint8_t pattern_flags;
    int pattern_size;  // bytes of the compiled form
    bool tables_ready;
    uint8_t lower_map[256];
    uint8_t char_class[256];
    const char* subject_start;
    const char* match_start;
    const char* match_end;
};
PatternEngine engine;

// A syntax error: the report shows the pattern from the offending character on.
#define verify_syntax(condition, at) \
    ((condition) ? (void)0 : (report_state().report_argument = (at), verify_failed(__FILE__, __LINE__)))

void build_tables() {
    for (int b = 0; b < 256; b++) engine.lower_map[b] = uint8_t(b);
    verify(CharLowerBuffA(reinterpret_cast<char*>(engine.lower_map), 256) == 256);
    std::memset(engine.char_class, 0, sizeof engine.char_class);
    for (int b = 0; b < 256; b++) {
        if (engine.lower_map[b] != b) {
            engine.char_class[b] = CLASS_WORD;
            engine.char_class[engine.lower_map[b]] = CLASS_WORD;
        }
    }
    engine.char_class[uint8_t('_')] = CLASS_WORD;
    engine.char_class[0xDF] = CLASS_WORD;
    for (int b = '0'; b <= '9'; b++) engine.char_class[b] = CLASS_WORD | CLASS_NUMBER;
    engine.char_class[uint8_t('.')] = CLASS_NUMBER;
    engine.char_class[uint8_t('-')] = CLASS_NUMBER;
    for (const char* c = "\t\n\f\r "; *c != 0; c++) engine.char_class[uint8_t(*c)] = CLASS_SPACE;
    engine.tables_ready = true;
}

// The chain under construction: records linked in pattern order, a quantifier's begin
// record inserted in front of its element.
struct Record {
    uint8_t kind;
    uint8_t argument;
    uint16_t next;
};
constexpr uint16_t NO_RECORD = 0xFFFF;

struct OpenGroup {
    int before;        // the record after which the group's first record stands
    bool has_element;  // an element was made inside the group
};

struct Chain {
    Record records[MAX_STEPS + 1];
    int count;
    int tail;
    int size;
    // The most recent element starts just after this record; -1 while there is none.
    int element;
    OpenGroup groups[MAX_GROUPS];
    int open_groups;

    int insert_after(int record, uint8_t kind, uint8_t argument, const char* at) {
        verify_syntax(size + STEP_SIZE[kind] <= CODE_AREA_SIZE, at);
        verify(count < MAX_STEPS + 1);
        records[count] = Record{kind, argument, records[record].next};
        records[record].next = uint16_t(count);
        if (record == tail) tail = count;
        size += STEP_SIZE[kind];
        return count++;
    }

    void add_atom(uint8_t kind, uint8_t argument, const char* at) {
        element = tail;
        insert_after(tail, kind, argument, at);
        for (int g = 0; g < open_groups; g++) groups[g].has_element = true;
    }

    void quantify(uint8_t begin, uint8_t end, const char* at) {
        insert_after(element, begin, 0, at);
        insert_after(tail, end, 0, at);
        // A group that holds no element yet begins behind everything made so far: the
        // quantified element stands in front of it.
        for (int g = 0; g < open_groups; g++) {
            if (!groups[g].has_element) groups[g].before = tail;
        }
    }
};

bool run(int at, const char*& position);

// The steps from index at, run with position p until a step ends this invocation with
// success (accept, the end of "*" or "+", or a quantifier whose rest succeeded) or a
// test fails. Quantifiers run their alternatives as nested invocations, so the depth
// is bounded by the quantifiers of the pattern; the repetitions loop.
bool run(int at, const char*& position) {
    const char* p = position;
    for (;;) {
        const Step& step = engine.pattern_code[at];
        uint8_t c = uint8_t(*p);
        switch (step.kind) {
        case STEP_LITERAL:
            if (c != step.argument) return false;
            p++, at++;
            break;
        case STEP_LITERAL_NOCASE:
            if (engine.lower_map[c] != step.argument) return false;
            p++, at++;
            break;
        case STEP_ANY:
            if (c == 0) return false;
            p++, at++;
            break;
        case STEP_CLASS:
            if ((engine.char_class[c] & step.argument) == 0) return false;
            p++, at++;
            break;
        case STEP_AT_START:
            if (p != engine.subject_start) return false;
            at++;
            break;
        case STEP_AT_END:
            if (c != 0) return false;
            at++;
            break;
        case STEP_MARK_START:
            engine.match_start = p;
            at++;
            break;
        case STEP_MARK_END:
            engine.match_end = p;
            at++;
            break;
        case STEP_OPT_END: at++; break;
        case STEP_OPT_BEGIN: {
            const char* q = p;
            if (run(step.after, q)) {
                position = q;
                return true;
            }
            at++;
            break;
        }
        case STEP_OPT_GREEDY_BEGIN: {
            const char* q = p;
            if (run(at + 1, q)) {
                position = q;
                return true;
            }
            at = step.after;
            break;
        }
        case STEP_STAR_BEGIN:
        case STEP_PLUS_BEGIN: {
            const char* q = p;
            if (step.kind == STEP_STAR_BEGIN && run(step.after, q)) {
                position = q;
                return true;
            }
            for (const char* saved = p;;) {
                q = saved;
                if (!run(at + 1, q)) return false;
                // An element that matched nothing would match nothing for ever.
                bool moved = q != saved;
                saved = q;
                if (run(step.after, q)) {
                    position = q;
                    return true;
                }
                if (!moved) return false;
            }
        }
        case STEP_STAR_POSS_BEGIN:
        case STEP_PLUS_POSS_BEGIN: {
            // Each pass takes the element's first way; the passes are never given back.
            bool passed = false;
            for (;;) {
                const char* q = p;
                if (!run(at + 1, q)) break;
                passed = true;
                if (q == p) break;
                p = q;
            }
            if (step.kind == STEP_PLUS_POSS_BEGIN && !passed) return false;
            at = step.after;
            break;
        }
        default:  // accept and the end steps of the repetitions
            position = p;
            return true;
        }
    }
}

}  // namespace

void compile_pattern(const char* pattern) {
    verify(pattern != nullptr);
    if (!engine.tables_ready) build_tables();
    engine.pattern_flags = FLAG_NOCASE;

    Chain chain;
    chain.records[0] = Record{STEP_HEAD, 0, NO_RECORD};
    chain.count = 1;
    chain.tail = 0;
    chain.size = STEP_SIZE[STEP_ACCEPT];
    chain.element = -1;
    chain.open_groups = 0;

    const char* s = pattern;
    while (*s != 0) {
        if (*s != '{' || s[1] == '{') {
            uint8_t c = uint8_t(*s);
            if (engine.pattern_flags & FLAG_NOCASE) chain.add_atom(STEP_LITERAL_NOCASE, engine.lower_map[c], s);
            else chain.add_atom(STEP_LITERAL, c, s);
            s += (*s == '{') ? 2 : 1;
            continue;
        }
        for (s++;; s++) {
            char c = *s;
            verify_syntax(c != 0, s);
            verify_syntax(std::strchr(OPERATORS, c) != nullptr, s);
            if (c == '}') break;
            switch (c) {
            case '?': {
                bool greedy = s[1] == '?';
                verify_syntax(chain.element >= 0, s);
                chain.quantify(greedy ? STEP_OPT_GREEDY_BEGIN : STEP_OPT_BEGIN, STEP_OPT_END, s);
                s += greedy;
                break;
            }
            case '*': {
                bool possessive = s[1] == '*';
                verify_syntax(chain.element >= 0, s);
                if (possessive) chain.quantify(STEP_STAR_POSS_BEGIN, STEP_STAR_POSS_END, s);
                else chain.quantify(STEP_STAR_BEGIN, STEP_STAR_END, s);
                s += possessive;
                break;
            }
            case '+': {
                bool possessive = s[1] == '+';
                verify_syntax(chain.element >= 0, s);
                if (possessive) chain.quantify(STEP_PLUS_POSS_BEGIN, STEP_PLUS_POSS_END, s);
                else chain.quantify(STEP_PLUS_BEGIN, STEP_PLUS_END, s);
                s += possessive;
                break;
            }
            case '.': chain.add_atom(STEP_ANY, 0, s); break;
            case 'w': chain.add_atom(STEP_CLASS, CLASS_WORD, s); break;
            case 'd': chain.add_atom(STEP_CLASS, CLASS_NUMBER, s); break;
            case 's': chain.add_atom(STEP_CLASS, CLASS_SPACE, s); break;
            case '^': chain.add_atom(STEP_AT_START, 0, s); break;
            case '$': chain.add_atom(STEP_AT_END, 0, s); break;
            case '<': chain.add_atom(STEP_MARK_START, 0, s); break;
            case '>': chain.add_atom(STEP_MARK_END, 0, s); break;
            case '(':
                verify_syntax(chain.open_groups < MAX_GROUPS, s);
                chain.groups[chain.open_groups++] = OpenGroup{chain.tail, false};
                break;
            case ')':
                verify_syntax(chain.open_groups > 0, s);
                chain.element = chain.groups[--chain.open_groups].before;
                for (int g = 0; g < chain.open_groups; g++) chain.groups[g].has_element = true;
                break;
            case 'i': engine.pattern_flags |= FLAG_NOCASE; break;
            case 'I': engine.pattern_flags &= uint8_t(~FLAG_NOCASE); break;
            case 'g': engine.pattern_flags |= FLAG_GLOBAL; break;
            case 'r': engine.pattern_flags |= FLAG_REPORT_END; break;
            }
        }
        s++;
    }
    // Groups still open end here without a word. The accept step's room was kept from the start.
    chain.size -= STEP_SIZE[STEP_ACCEPT];
    chain.insert_after(chain.tail, STEP_ACCEPT, 0, s);

    // Emit the chain; each end step tells its begin step where the code behind it starts.
    uint16_t pending[MAX_STEPS];
    int pending_count = 0;
    int n = 0;
    for (int r = chain.records[0].next; r != NO_RECORD; r = chain.records[r].next) {
        const Record& record = chain.records[r];
        engine.pattern_code[n] = Step{record.kind, record.argument, 0};
        switch (record.kind) {
        case STEP_OPT_BEGIN:
        case STEP_OPT_GREEDY_BEGIN:
        case STEP_STAR_BEGIN:
        case STEP_STAR_POSS_BEGIN:
        case STEP_PLUS_BEGIN:
        case STEP_PLUS_POSS_BEGIN: pending[pending_count++] = uint16_t(n); break;
        case STEP_OPT_END:
        case STEP_STAR_END:
        case STEP_STAR_POSS_END:
        case STEP_PLUS_END:
        case STEP_PLUS_POSS_END:
            verify(pending_count > 0);
            engine.pattern_code[pending[--pending_count]].after = uint16_t(n + 1);
            break;
        }
        n++;
    }
    verify(pending_count == 0);
    engine.pattern_size = chain.size;
}

namespace {

// One run of the compiled pattern at position; the marks are left in engine.
bool match_at(const char* position) {
    engine.match_start = position;
    engine.match_end = nullptr;
    const char* p = position;
    bool matched = run(0, p);
    if (engine.match_end == nullptr) engine.match_end = p;
    return matched;
}

}  // namespace

// ------------------------------------------------------------------ find, extract, replace

namespace {

// Tries every position from p up to and including the terminating zero; returns the
// position at which the run succeeded, or null.
const char* search_from(const char* p) {
    for (;;) {
        if (match_at(p)) return p;
        if (*p == 0) return nullptr;
        p++;
    }
}

}  // namespace

MatchRegion String::find_region(const char* pattern, int offset) const {
    verify(offset >= 0 && offset <= size());
    compile_pattern(pattern);
    engine.subject_start = text;
    if (search_from(text + offset) == nullptr) return MatchRegion{false, -1, -1};
    return MatchRegion{true, int(engine.match_start - text), int(engine.match_end - text)};
}

int String::find(const char* pattern, int offset) const {
    const MatchRegion region = find_region(pattern, offset);
    if (!region.found) return -1;
    return (engine.pattern_flags & FLAG_REPORT_END) ? region.end : region.start;
}

String String::extract(const char* pattern) const {
    compile_pattern(pattern);
    engine.subject_start = text;
    String result = create(size() / 16 + 100);
    const char* p = text;
    for (;;) {
        const char* start = search_from(p);
        if (start == nullptr) break;
        result.append(engine.match_start, int(engine.match_end - engine.match_start));
        // Go on where the match region ended; an empty match at the start moves on by one.
        if (engine.match_end != start) p = engine.match_end;
        else if (*start == 0) break;
        else p = start + 1;
        if ((engine.pattern_flags & FLAG_GLOBAL) == 0) break;
    }
    return result;
}

String String::replace(const char* pattern, const char* replacement) const {
    compile_pattern(pattern);
    int l = size();
    uint64_t room = uint64_t(l) + uint64_t(l) / 8 + 100;
    String result = create(int(room < CAPACITY_LIMIT ? room : CAPACITY_LIMIT - 8));
    int replacement_length = int(std::strlen(replacement));
    engine.subject_start = text;
    const char* copied = text;
    const char* p = text;
    const char* end = text + l;
    for (;;) {
        const char* start = search_from(p);
        if (start == nullptr) break;
        result.append(copied, int(engine.match_start - copied));
        result.append(replacement, replacement_length);
        copied = engine.match_end;
        if (copied != start) p = copied;
        else if (*start == 0) break;
        else p = start + 1;
        if ((engine.pattern_flags & FLAG_GLOBAL) == 0) break;
    }
    result.append(copied, int(end - copied));
    return result;
}
