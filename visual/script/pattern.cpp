/*
 * Provides Lua's pattern search, match, iteration and substitution, with a running step count so
 * that a long search regularly calls back to a check function. An entry function reads its
 * arguments, fills a MatchState through prepare, resets the capture level and tries the recursive
 * matcher at successive subject positions. The matcher returns the end of the match or null,
 * leaving the captures in the shared state, from which they are pushed as Lua values or copied
 * into a replacement. The check travels as a light userdata upvalue of the registered closures.
 */
#include "visual/script/pattern.h"

#include <cctype>
#include <cstddef>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

// The matching and looping rules here are Lua 5.4's own, followed step for step so that
// scripts see the stock results and errors (lstrlib.c, Copyright (C) 1994-2022
// Lua.org, PUC-Rio, MIT licence: https://www.lua.org/license.html); what is ours is the
// budget check between steps.

namespace rovedizi::visual::script {

namespace {

// Lua errors unwind with longjmp: nothing in this file may hold a value with a destructor
// while it calls into the state.

// How many matcher steps pass between two budget checks: a check takes a lock and reads the
// clock, a step is a few instructions.
constexpr int kCheckEvery = 1024;
constexpr int kMaxCaptures = 32;
constexpr int kMaxDepth = 200;  // nested matcher calls, as the stock library allows
// Both markers are negative so that they can't collide with a real capture length, which is zero
// or more.
constexpr ptrdiff_t kUnfinished = -1;
constexpr ptrdiff_t kPosition = -2;
constexpr char kEscape = '%';
constexpr const char* kSpecials = "^$*+?.([%-";

struct MatchState {
  // The true start of the subject, even when the search begins further on: '%f' looks back from
  // the current position and position captures are counted from here.
  const char* src_init;
  const char* src_end;
  const char* p_end;
  lua_State* L;
  StepCheck check;
  int countdown;
  // Nested match calls still allowed. It counts down from kMaxDepth and is given back on return.
  int depth;
  // Captures opened so far, finished or not; entries at or above this index are stale.
  int level;
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
};

// The ctype functions need a value in the unsigned char range, so a plain char above 127 must not
// reach them as a negative number.
int uchar(char c) {
  return static_cast<unsigned char>(c);
}

// Runs the check on every kCheckEvery-th call. Loops that can run long without going through match
// call this themselves.
void step(MatchState* ms) {
  if (--ms->countdown > 0) return;
  ms->countdown = kCheckEvery;
  ms->check(ms->L);
}

StepCheck check_of(lua_State* L, int upvalue) {
  return reinterpret_cast<StepCheck>(lua_touserdata(L, lua_upvalueindex(upvalue)));
}

const char* match(MatchState* ms, const char* s, const char* p);

// Turns the digit of a back-reference into an index: '1' gives 0. '0' gives -1 and is refused, as
// is a capture still open at this point, such as '(a%1)'.
int check_capture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kUnfinished)
    return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  return l;
}

// Searches from the newest capture down, so a ')' closes the innermost one still open. In '((a)b)'
// the first ')' closes index 1 and the second index 0.
int capture_to_close(MatchState* ms) {
  for (int level = ms->level - 1; level >= 0; level--)
    if (ms->capture[level].len == kUnfinished) return level;
  return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just after one single-character item, which is where a repetition suffix
// would stand. For '%a+' and '[a-z]+' that is the '+'. Malformed items raise an error here, so
// later code can rely on the closing ']' being present.
const char* class_end(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEscape:
      if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      // The body runs before the test for ']', so a ']' placed first belongs to the set: '[]]' is
      // a set holding just ']'.
      do {  // up to the closing ']'
        if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == kEscape && p < ms->p_end) p++;  // an escaped character, as in '%]'
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

// Tests the lower-case letter of the class, then inverts the result if the class was written in
// upper case: '%D' is true where '%d' is false. A character that names no class stands for itself,
// as '%.' does for a dot.
bool match_class(int c, int cl) {
  int res;
  switch (std::tolower(cl)) {
    case 'a':
      res = std::isalpha(c);
      break;
    case 'c':
      res = std::iscntrl(c);
      break;
    case 'd':
      res = std::isdigit(c);
      break;
    case 'g':
      res = std::isgraph(c);
      break;
    case 'l':
      res = std::islower(c);
      break;
    case 'p':
      res = std::ispunct(c);
      break;
    case 's':
      res = std::isspace(c);
      break;
    case 'u':
      res = std::isupper(c);
      break;
    case 'w':
      res = std::isalnum(c);
      break;
    case 'x':
      res = std::isxdigit(c);
      break;
    default:
      return cl == c;
  }
  if (std::isupper(cl)) return res == 0;
  return res != 0;
}

// `p` at the '[' of a set, `ec` at its closing ']'.
bool match_bracket_class(int c, const char* p, const char* ec) {
  bool sig = true;
  // The '^' is skipped and flips what a hit returns, so the loop below is the same for both kinds
  // of set.
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  while (++p < ec) {
    if (*p == kEscape) {
      p++;
      if (match_class(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      // A range needs an end before the closing bracket. In '[a-z]' p moves to the 'z' and p - 2
      // is the 'a'; in '[a-]' p + 2 is ec, so the '-' is taken literally on the next round.
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

// Tests one subject character against the item from p to ep. The end of the subject matches no
// item, not even '.', which is what stops the repetition loops.
bool single_match(MatchState* ms, const char* s, const char* p, const char* ep) {
  if (s >= ms->src_end) return false;
  const int c = uchar(*s);
  switch (*p) {
    case '.':
      return true;
    case kEscape:
      return match_class(c, uchar(*(p + 1)));
    case '[':
      return match_bracket_class(c, p, ep - 1);
    default:
      return uchar(*p) == c;
  }
}

const char* match_balance(MatchState* ms, const char* s, const char* p) {
  if (p >= ms->p_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->src_end || *s != *p) return nullptr;
  const char open = *p;
  const char close = *(p + 1);
  int depth = 1;
  while (++s < ms->src_end) {
    step(ms);
    // The closing character is tested first, so equal delimiters work: with '%b||' the second bar
    // closes the match instead of nesting deeper. For '%b()' on '(a(b)c)' the depth goes 1, 2, 1,
    // 0.
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      depth++;
    }
  }
  return nullptr;
}

const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;
  // Counts the longest run without recursion, so its length doesn't use up match depth.
  while (single_match(ms, s + i, p, ep)) {
    step(ms);
    i++;
  }
  // Tries the longest run first, then one shorter each time.
  while (i >= 0) {
    const char* res = match(ms, s + i, ep + 1);
    if (res) return res;
    i--;
  }
  return nullptr;
}

const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    // Tries the rest of the pattern before taking another character, so the shortest run wins. The
    // match call also does the step counting for this loop.
    const char* res = match(ms, s, ep + 1);
    if (res) return res;
    if (!single_match(ms, s, p, ep)) return nullptr;
    s++;
  }
}

// Opens a capture and matches the rest of the pattern inside this call, so that a failure can undo
// the opening before the caller tries another alternative.
const char* start_capture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
  const int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char* res = match(ms, s, p);
  if (!res) ms->level--;
  return res;
}

const char* end_capture(MatchState* ms, const char* s, const char* p) {
  const int l = capture_to_close(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = match(ms, s, p);
  // Reopens the capture on failure, since backtracking may close it at a different place.
  if (!res) ms->capture[l].len = kUnfinished;
  return res;
}

const char* match_capture(MatchState* ms, const char* s, int l) {
  l = check_capture(ms, l);
  // A position capture has length -2, which becomes a huge unsigned value here, so a
  // back-reference to one fails the length test and never reaches memcmp.
  const auto len = static_cast<std::size_t>(ms->capture[l].len);
  if (static_cast<std::size_t>(ms->src_end - s) >= len &&
      std::memcmp(ms->capture[l].init, s, len) == 0)
    return s + len;
  return nullptr;
}

// Matches the pattern from p against the subject from s, returning the end of the match or null.
// Simple items loop back to init instead of recursing; recursion is kept for places that may have
// to backtrack. Only an error skips the depth restore at the bottom, so new exits must go through
// it.
const char* match(MatchState* ms, const char* s, const char* p) {
  if (ms->depth-- == 0) luaL_error(ms->L, "pattern too complex");
init:
  step(ms);
  if (p != ms->p_end) {
    switch (*p) {
      case '(':
        // An empty pair is a position capture: it is complete at once, so both brackets are
        // skipped and no ')' will look for it.
        if (*(p + 1) == ')')
          s = start_capture(ms, s, p + 2, kPosition);
        else
          s = start_capture(ms, s, p + 1, kUnfinished);
        break;
      case ')':
        s = end_capture(ms, s, p + 1);
        break;
      case '$':
        if (p + 1 != ms->p_end) goto dflt;  // a '$' inside the pattern is itself
        s = s == ms->src_end ? s : nullptr;
        break;
      case kEscape:
        switch (*(p + 1)) {
          case 'b':
            s = match_balance(ms, s, p + 2);
            if (s) {
              // Skips '%b' and its two delimiters, four characters in all.
              p += 4;
              goto init;
            }
            break;
          case 'f': {
            p += 2;
            if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
            const char* ep = class_end(ms, p);
            // The subject's start counts as preceded by a zero byte, and its end reads as the
            // string's terminating zero. So '%f[%w]' matches at the start of 'hi', and '%f[%W]' at
            // its end.
            const char previous = s == ms->src_init ? '\0' : *(s - 1);
            if (!match_bracket_class(uchar(previous), p, ep - 1) &&
                match_bracket_class(uchar(*s), p, ep - 1)) {
              p = ep;
              goto init;
            }
            s = nullptr;
            break;
          }
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9':
            s = match_capture(ms, s, uchar(*(p + 1)));
            if (s) {
              p += 2;
              goto init;
            }
            break;
          default:
            goto dflt;
        }
        break;
      default:
      dflt : {
        const char* ep = class_end(ms, p);
        if (!single_match(ms, s, p, ep)) {
          if (*ep == '*' || *ep == '?' || *ep == '-') {  // the item may match nothing
            p = ep + 1;
            goto init;
          }
          s = nullptr;
          break;
        }
        // At the pattern's end this reads the terminating zero and takes the default branch: one
        // character is consumed and the loop finishes at init.
        switch (*ep) {
          case '?': {
            // Takes the optional character first and goes without it only if the rest then fails.
            // 'a?ab' on 'ab' first uses up the 'a', fails, and then succeeds with the item
            // skipped.
            const char* res = match(ms, s + 1, ep + 1);
            if (res) {
              s = res;
            } else {
              p = ep + 1;
              goto init;
            }
            break;
          }
          case '+':
            s = max_expand(ms, s + 1, p, ep);  // one match already made
            break;
          case '*':
            s = max_expand(ms, s, p, ep);
            break;
          case '-':
            s = min_expand(ms, s, p, ep);
            break;
          default:
            s++;
            p = ep;
            goto init;
        }
        break;
      }
    }
  }
  ms->depth++;
  return s;
}

// Gives capture i as a pointer and length. A position capture is different: its one-based position
// is pushed on the stack and kPosition returned, so the caller must use the pushed value and not
// the pointer.
ptrdiff_t get_one_capture(MatchState* ms, int i, const char* s, const char* e, const char** cap) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
    *cap = s;  // no captures: the whole match
    return e - s;
  }
  const ptrdiff_t len = ms->capture[i].len;
  *cap = ms->capture[i].init;
  if (len == kUnfinished)
    luaL_error(ms->L, "unfinished capture");
  else if (len == kPosition)
    lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
  return len;
}

void push_one_capture(MatchState* ms, int i, const char* s, const char* e) {
  const char* cap = nullptr;
  const ptrdiff_t len = get_one_capture(ms, i, s, e, &cap);
  if (len != kPosition) lua_pushlstring(ms->L, cap, static_cast<std::size_t>(len));
}

// Pushes the captures, or the whole match if the pattern has none. A null s suppresses the whole
// match, which find needs because it has already pushed the bounds.
int push_captures(MatchState* ms, const char* s, const char* e) {
  const int levels = ms->level == 0 && s ? 1 : ms->level;
  luaL_checkstack(ms->L, levels, "too many captures");
  for (int i = 0; i < levels; i++) push_one_capture(ms, i, s, e);
  return levels;
}

// strpbrk stops at a zero byte, so the pattern is scanned piece by piece. For 'a', zero, '%' the
// first pass sees only 'a', and the second starts at offset 2 and finds the '%'.
bool no_specials(const char* p, std::size_t l) {
  std::size_t upto = 0;
  do {
    if (std::strpbrk(p + upto, kSpecials)) return false;
    upto += std::strlen(p + upto) + 1;  // past an embedded zero
  } while (upto <= l);
  return true;
}

// Leaves level unset: callers reset it before each match attempt. The countdown starts anew here,
// but a gmatch iterator keeps its state and so carries the count from one match to the next.
void prepare(MatchState* ms, lua_State* L, StepCheck check, const char* s, std::size_t ls,
             const char* p, std::size_t lp) {
  ms->L = L;
  ms->check = check;
  ms->countdown = kCheckEvery;
  ms->depth = kMaxDepth;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
}

// Turns a Lua start position into a one-based one. With length 5, -2 gives 4, while 0 and -9 give
// 1. A position past the end is returned unchanged for the caller to handle.
std::size_t start_of(lua_Integer pos, std::size_t len) {
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<std::size_t>(pos) + 1;
}

// A plain search, counted by the bytes it compares.
const char* find_plain(MatchState* ms, const char* s, std::size_t ls, const char* p,
                       std::size_t lp) {
  if (lp == 0) return s;
  if (lp > ls) return nullptr;
  // One past the last place where the whole text still fits: for 5 bytes and a text of 2, offsets
  // 0 to 3 are tried.
  const char* end = s + (ls - lp) + 1;
  while (s < end) {
    const void* at = std::memchr(s, *p, static_cast<std::size_t>(end - s));
    if (!at) return nullptr;
    const char* first = static_cast<const char*>(at);
    // Charges one step for each started block of 256 bytes about to be compared, so a 600-byte
    // text costs three.
    for (std::size_t compared = 0; compared < lp; compared += 256) step(ms);
    if (std::memcmp(first + 1, p + 1, lp - 1) == 0) return first;
    s = first + 1;
  }
  return nullptr;
}

int find_or_match(lua_State* L, bool find) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = start_of(luaL_optinteger(L, 3, 1), ls) - 1;
  // Starting exactly at the end is allowed, since an empty pattern matches there: find('abc', '',
  // 4) returns 4 and 3.
  if (init > ls) {
    lua_pushnil(L);
    return 1;
  }
  MatchState ms;
  prepare(&ms, L, check_of(L, 1), s, ls, p, lp);
  if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
    const char* at = find_plain(&ms, s + init, ls - init, p, lp);
    if (at) {
      lua_pushinteger(L, (at - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((at - s) + static_cast<ptrdiff_t>(lp)));
      return 2;
    }
  } else {
    const char* s1 = s + init;
    const bool anchor = *p == '^';
    if (anchor) {
      p++;
      lp--;
      ms.p_end = p + lp;
    }
    // The subject's end is tried too, because a pattern may match nothing there. An anchored
    // pattern gets one try.
    do {
      ms.level = 0;
      const char* res = match(&ms, s1, p);
      if (res) {
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);
          // res is one past the match, which as an offset from zero equals the one-based index of
          // its last character.
          lua_pushinteger(L, res - s);
          return push_captures(&ms, nullptr, nullptr) + 2;
        }
        return push_captures(&ms, s1, res);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int str_find(lua_State* L) {
  return find_or_match(L, true);
}

int str_match(lua_State* L) {
  return find_or_match(L, false);
}

struct GmatchState {
  const char* src;
  const char* p;
  const char* last_match;
  MatchState ms;
};

// Upvalues: the subject, the pattern (kept alive here), the state, the check.
int gmatch_next(lua_State* L) {
  auto* gm = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  // The iterator may be resumed from a different coroutine than the one that created it, so errors
  // and results must go to the current state.
  gm->ms.L = L;
  for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
    gm->ms.level = 0;
    const char* e = match(&gm->ms, src, gm->p);
    // Refuses an empty match right where the previous match ended. 'a*' on 'ab' gives 'a', skips
    // the empty match at offset 1, then gives the empty one at the end.
    if (e && e != gm->last_match) {
      gm->src = gm->last_match = e;
      return push_captures(&gm->ms, src, e);
    }
  }
  return 0;
}

int str_gmatch(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::size_t init = start_of(luaL_optinteger(L, 3, 1), ls) - 1;
  const StepCheck check = check_of(L, 1);
  // Leaves exactly the subject and pattern on the stack, so that with the userdata and the check
  // they become upvalues 1 to 4 in order. The first two keep the strings alive that the raw
  // pointers in the state refer to.
  lua_settop(L, 2);
  auto* gm = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  if (init > ls) init = ls + 1;  // starts past the end: no match
  prepare(&gm->ms, L, check, s, ls, p, lp);
  gm->src = s + init;
  // A leading '^' is not stripped here, so in gmatch it matches a literal '^' and doesn't anchor.
  gm->p = p;
  gm->last_match = nullptr;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushcclosure(L, gmatch_next, 4);
  return 1;
}

// Copies the replacement string, expanding '%0' to the whole match, '%1' to '%9' to captures and
// '%%' to a percent sign. '%1' also means the whole match when the pattern has no captures. A '%'
// at the very end meets the terminating zero and raises the error.
void add_replacement_text(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms->L;
  std::size_t l = 0;
  const char* text = lua_tolstring(L, 3, &l);
  const char* p = nullptr;
  while ((p = static_cast<const char*>(std::memchr(text, kEscape, l))) != nullptr) {
    luaL_addlstring(b, text, static_cast<std::size_t>(p - text));
    p++;
    if (*p == kEscape) {
      luaL_addchar(b, *p);
    } else if (*p == '0') {
      luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    } else if (std::isdigit(uchar(*p))) {
      const char* cap = nullptr;
      const ptrdiff_t len = get_one_capture(ms, *p - '1', s, e, &cap);
      if (len == kPosition)
        luaL_addvalue(b);  // the position was pushed
      else
        luaL_addlstring(b, cap, static_cast<std::size_t>(len));
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEscape);
    }
    l -= static_cast<std::size_t>(p + 1 - text);
    text = p + 1;
  }
  luaL_addlstring(b, text, l);
}

// Adds the replacement of one match; whether it changed the text.
bool add_value(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int kind) {
  lua_State* L = ms->L;
  switch (kind) {
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      const int n = push_captures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      // The table is looked up by the first capture, or by the whole match if there are none.
      push_one_capture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:  // a number or a string
      add_replacement_text(ms, b, s, e);
      return true;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: the match stays as it was
    // The value has to go before the text is added, because the buffer may keep its own slot on
    // the stack and expects it on top.
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    return false;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  luaL_addvalue(b);
  return true;
}

int str_gsub(lua_State* L) {
  std::size_t srcl = 0;
  std::size_t lp = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* last_match = nullptr;
  const int kind = lua_type(L, 3);
  // The default limit can't cut anything short: there is at most one match per start position,
  // counting the end of the subject.
  const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  const bool anchor = *p == '^';
  lua_Integer n = 0;
  bool changed = false;
  luaL_argexpected(
      L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE,
      3, "string/function/table");
  MatchState ms;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  prepare(&ms, L, check_of(L, 1), src, srcl, p, lp);
  while (n < max_s) {
    ms.level = 0;
    const char* e = match(&ms, src, p);
    // As in gmatch, an empty match touching the previous one is refused, and the character there
    // is copied instead. Replacing 'a*' by 'x' in 'ab' gives 'xbx' with a count of 2.
    if (e && e != last_match) {
      n++;
      // add_value must stay on the left: with changed first, the short circuit would skip every
      // replacement after the first that altered the text.
      changed = add_value(&ms, &b, src, e, kind) || changed;
      src = last_match = e;
    } else if (src < ms.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  // If every match was kept as it was, the original string is returned and the buffer is dropped.
  // The count still includes those matches.
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, static_cast<std::size_t>(ms.src_end - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

// Expects the table to fill on top of the stack and leaves it there. Fields already under these
// four names are overwritten, and setfuncs pops the check after giving it to each closure as
// upvalue 1.
void bound_pattern_functions(lua_State* L, StepCheck check) {
  const luaL_Reg functions[] = {{"find", str_find},
                                {"match", str_match},
                                {"gmatch", str_gmatch},
                                {"gsub", str_gsub},
                                {nullptr, nullptr}};
  lua_pushlightuserdata(L, reinterpret_cast<void*>(check));
  luaL_setfuncs(L, functions, 1);
}

}  // namespace rovedizi::visual::script
