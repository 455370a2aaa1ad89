// JSON lines of --json runs, read back by a strict reader: key order, null
// for unknown values, hostile names (quotes, backslashes, control bytes,
// invalid UTF-8) and names too long for the line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cli/report.h"

namespace kivor {
namespace {

// A parsed JSON value; members keep their order.
struct Json {
  // A new value is null until value() sets another kind, so reading the word null needs no
  // assignment.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool flag = false;
  std::string text;  // a string decoded to UTF-8, or a number as written
  std::vector<Json> items;
  // Keys and values apart: a pair may not hold the type it is a member of.
  std::vector<std::string> member_keys;
  // Entry i belongs to member_keys[i]. value() adds to both vectors together, and a repeated key
  // is stored twice, not merged.
  std::vector<Json> member_values;

  // Searches from the front, so the first of two equal keys wins. A missing key records a test
  // failure and returns a null value, and the calling test carries on.
  const Json& at(const std::string& key) const {
    for (size_t i = 0; i < member_keys.size(); ++i)
      if (member_keys[i] == key) return member_values[i];
    // Static, because the function returns a reference that has to stay valid after the call.
    static const Json missing;
    ADD_FAILURE() << "no key " << key;
    return missing;
  }
  std::vector<std::string> keys() const {
    return member_keys;
  }
};

// RFC 8259 with nothing allowed beyond it: no control bytes or invalid UTF-8
// inside strings, no leading zeros, no NaN. Fails on the first fault.
class StrictReader {
 public:
  explicit StrictReader(const std::string& s) : s_(s) {}

  // Reads one value, then lets only white space follow. For "{} x" the value ends at byte 2, the
  // space is skipped, and byte 3 of 4 is reported as the fault. The error text is written only on
  // failure.
  bool read_document(Json* out, std::string* error) {
    const bool ok = value(out) && (skip_space(), pos_ == s_.size());
    if (!ok) *error = "fault at byte " + std::to_string(pos_) + " of " + s_;
    return ok;
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r'))
      ++pos_;
  }
  // Moves pos_ only on a full match, so callers can try one word after another from the same
  // place. Near the end of the text compare() sees a shorter piece, which is simply unequal. What
  // follows the word is left to the caller: in "truex" the x fails there.
  bool literal(const char* word) {
    const std::string w = word;
    if (s_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  static void put_utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Takes exactly four hex digits in either case, so "001b" gives 27. On a wrong digit pos_ has
  // already moved, which does no harm because every failure ends the whole reading.
  bool hex4(uint32_t* v) {
    if (pos_ + 4 > s_.size()) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      *v <<= 4;
      if (c >= '0' && c <= '9') *v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') *v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // One raw UTF-8 character, well formed, copied to out.
  bool raw_character(std::string* out) {
    // Past the end this gives 0, which is not a continuation byte. A sequence cut short therefore
    // fails in the loop below without a read outside the string.
    const auto b = [&](size_t k) {
      return pos_ + k < s_.size() ? static_cast<unsigned char>(s_[pos_ + k]) : 0u;
    };
    const unsigned c = b(0);
    size_t n = 0;
    uint32_t cp = 0;
    // The first byte gives the length and the top bits of the code point. A stray continuation
    // byte, 0x80 to 0xBF, falls through to the last branch, as do 0xF8 and above.
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if (c >= 0xC0 && c < 0xE0) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c < 0xF8) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Each further byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    for (size_t k = 1; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(k) & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n, which refuses overlong forms: C0
    // AF decodes to 0x2F, below the 0x80 for two bytes. The next line also refuses surrogates,
    // such as ED A0 80 for 0xD800, and values past the Unicode limit, such as F4 90 80 80 for
    // 0x110000.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->append(s_, pos_, n);
    pos_ += n;
    return true;
  }
  // Appends the decoded text to out and returns true only at the closing quote. Running out of
  // input before it is a failure, so a string left open by a cut line is caught.
  bool string(std::string* out) {
    if (!literal("\"")) return false;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON bars only bytes below 0x20 from standing raw in a string. The byte 0x7F passes here,
      // so a test that wants it escaped has to look at the written text.
      if (c < 0x20) return false;
      if (c != '\\') {
        if (!raw_character(out)) return false;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!literal("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          put_utf8(cp, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // At least one digit is required, which is what makes "-", "1." and "1e" fail in number().
  bool digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  // Checks the form and keeps the characters without converting them, so tests can compare large
  // integers exactly. After a leading 0 no more digits are taken: "01" is read as 0, and the 1
  // that remains is a fault for the caller.
  bool number(std::string* out) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    *out = s_.substr(start, pos_ - start);
    return true;
  }
  // Chooses by the first character and calls itself for members and items. It expects a fresh
  // Json, since it adds to the vectors and does not reset the kind. After a failure v may be
  // partly filled.
  bool value(Json* v) {
    skip_space();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      v->kind = Json::Kind::kObject;
      ++pos_;
      skip_space();
      // The empty object is accepted only here. After a comma the loop insists on a key, so
      // {"a":1,} fails at the closing brace.
      if (literal("}")) return true;
      for (;;) {
        skip_space();
        std::string key;
        Json member;
        if (!string(&key)) return false;
        skip_space();
        if (!literal(":") || !value(&member)) return false;
        // Stored only once key and value have both been read, which keeps the two vectors the same
        // length.
        v->member_keys.push_back(std::move(key));
        v->member_values.push_back(std::move(member));
        skip_space();
        if (literal("}")) return true;
        if (!literal(",")) return false;
      }
    }
    if (c == '[') {
      v->kind = Json::Kind::kArray;
      ++pos_;
      skip_space();
      if (literal("]")) return true;
      for (;;) {
        Json item;
        // After a comma another item must come: for [1,] the bracket reaches number() and is
        // refused there.
        if (!value(&item)) return false;
        v->items.push_back(std::move(item));
        skip_space();
        if (literal("]")) return true;
        if (!literal(",")) return false;
      }
    }
    if (c == '"') {
      v->kind = Json::Kind::kString;
      return string(&v->text);
    }
    if (literal("true")) {
      v->kind = Json::Kind::kBool;
      v->flag = true;
      return true;
    }
    if (literal("false")) {
      v->kind = Json::Kind::kBool;
      return true;
    }
    if (literal("null")) return true;
    // Whatever is left has to be a number. NaN and Infinity fail here, as neither starts with a
    // digit or a minus sign.
    v->kind = Json::Kind::kNumber;
    return number(&v->text);
  }

  // Only a reference is kept, so the string must outlive the reader. parse_line holds it in a
  // local variable for that reason.
  const std::string& s_;
  size_t pos_ = 0;
};

// The text must be exactly one line holding one JSON object.
Json parse_line(const TextOut& t) {
  const std::string s(t.buf, t.len);
  Json v;
  EXPECT_FALSE(t.truncated);
  EXPECT_TRUE(!s.empty() && s.back() == '\n') << s;
  // The first line break must also be the last byte, so a second line or a raw break inside a name
  // fails. For an empty text both sides wrap to the same value, and the check above catches that
  // case.
  EXPECT_EQ(s.find('\n'), s.size() - 1) << s;
  std::string error;
  EXPECT_TRUE(StrictReader(s).read_document(&v, &error)) << error;
  EXPECT_EQ(v.kind, Json::Kind::kObject) << s;
  return v;
}

// Compared as a whole vector, so a missing, extra or moved key fails. Every file object carries
// all of them, with null where a value is unknown.
const std::vector<std::string> kResultKeys = {
    "type",  "command",  "name",     "output",    "status", "message",
    "width", "height",   "channels", "bit_depth", "maxval", "level",
    "input_bytes", "output_bytes", "seconds", "notes", "truncated"};

// A successful encode that the tests change field by field. maxval is deliberately not set: the
// expected line below shows null for it, and "ok" for the untouched status.
JsonResult encode_result() {
  JsonResult r;
  r.command = Command::kEncode;
  r.name = "photos/a.png";
  r.output = "photos/a.kivor";
  r.width = 1920;
  r.height = 1080;
  r.channels = 3;
  r.bit_depth = 8;
  r.level = 2;
  r.input_bytes = 3100000;
  r.output_bytes = 2488320;
  r.seconds = 0.25;
  return r;
}

TEST(JsonLines, DoneFailedAndInfoObjects) {
  TextOut t;
  append_json_result(&t, encode_result());
  // The exact text fixes what parsing would not show: no spaces, and seconds with six decimals.
  EXPECT_EQ(std::string(t.buf, t.len),
            "{\"type\":\"file\",\"command\":\"encode\",\"name\":\"photos/a.png\",\"output\":"
            "\"photos/a.kivor\",\"status\":\"ok\",\"message\":null,\"width\":1920,\"height\":1080,"
            "\"channels\":3,\"bit_depth\":8,\"maxval\":null,\"level\":2,\"input_bytes\":3100000,"
            "\"output_bytes\":2488320,\"seconds\":0.250000,\"notes\":[],\"truncated\":false}\n");
  EXPECT_EQ(parse_line(t).keys(), kResultKeys);

  // Only the command, name, status, output and message are set. The loop below checks that the
  // numbers left alone come out as null, not as 0 or another marker.
  JsonResult failed;
  failed.command = Command::kDecode;
  failed.name = "x.kivor";
  failed.status = kChecksumMismatch;
  failed.output = "x.ppm";
  failed.message = "checksum mismatch: the image is written but differs from the original";
  TextOut f;
  append_json_result(&f, failed);
  const Json fj = parse_line(f);
  EXPECT_EQ(fj.keys(), kResultKeys);
  EXPECT_EQ(fj.at("status").text, "checksum mismatch");
  EXPECT_EQ(fj.at("message").text, failed.message);
  for (const char* key : {"width", "height", "channels", "bit_depth", "maxval", "level",
                          "input_bytes", "output_bytes", "seconds"})
    EXPECT_EQ(fj.at(key).kind, Json::Kind::kNull) << key;
  failed.status = kFail;
  failed.command = Command::kTest;
  // Without an output the key stays in the object and its value becomes null.
  failed.output = nullptr;
  TextOut f2;
  append_json_result(&f2, failed);
  const Json f2j = parse_line(f2);
  EXPECT_EQ(f2j.at("status").text, "failed");
  EXPECT_EQ(f2j.at("command").text, "test");
  EXPECT_EQ(f2j.at("output").kind, Json::Kind::kNull);

  JsonResult info;
  info.command = Command::kInfo;
  info.name = "i.kivor";
  // The largest 32-bit unsigned value. It is compared as text, so a signed conversion or rounding
  // would show.
  info.width = 4294967295u;
  info.height = 1;
  info.channels = 2;
  info.bit_depth = 16;
  info.maxval = 65535;
  info.level = 5;
  info.input_bytes = 32;
  // The result takes a pointer and a count, so this array must live until the line has been
  // written. The quotes in the second note must come back unescaped.
  const char* notes[] = {"exif 124 bytes", "icc \"sRGB\""};
  info.notes = notes;
  info.note_count = 2;
  TextOut i;
  append_json_result(&i, info);
  const Json ij = parse_line(i);
  EXPECT_EQ(ij.at("command").text, "info");
  EXPECT_EQ(ij.at("width").text, "4294967295");
  EXPECT_EQ(ij.at("maxval").text, "65535");
  EXPECT_EQ(ij.at("level").text, "5");
  EXPECT_EQ(ij.at("output_bytes").kind, Json::Kind::kNull);
  EXPECT_EQ(ij.at("seconds").kind, Json::Kind::kNull);
  ASSERT_EQ(ij.at("notes").items.size(), 2u);
  EXPECT_EQ(ij.at("notes").items[1].text, "icc \"sRGB\"");
  EXPECT_FALSE(ij.at("truncated").flag);
}

TEST(JsonLines, NumbersNeverNaNOrInfinite) {
  // NaN, both infinities and a negative time must be written as null. 0.0 is a real value and
  // stays a number, and 1e300 has to survive printing and reading back with nearly full precision.
  for (double seconds : {double{NAN}, double{INFINITY}, -double{INFINITY}, -0.5, 1e300, 0.0}) {
    JsonResult r = encode_result();
    r.seconds = seconds;
    TextOut t;
    append_json_result(&t, r);
    const Json s = parse_line(t).at("seconds");
    if (std::isfinite(seconds) && seconds >= 0) {
      EXPECT_EQ(s.kind, Json::Kind::kNumber) << seconds;
      EXPECT_DOUBLE_EQ(std::strtod(s.text.c_str(), nullptr), seconds);
    } else {
      EXPECT_EQ(s.kind, Json::Kind::kNull) << seconds;
    }
  }
  // Two done out of three files: the expected line shows the failed count as the difference, 3 - 2
  // = 1.
  RunTotals totals{2, 3, 6000000, 1500000, 2};
  TextOut t;
  append_json_totals(&t, Command::kDecode, totals);
  EXPECT_EQ(std::string(t.buf, t.len),
            "{\"type\":\"totals\",\"command\":\"decode\",\"files\":3,\"done\":2,\"failed\":1,"
            "\"raw_bytes\":6000000,\"compressed_bytes\":1500000,\"seconds\":2.000000}\n");
  parse_line(t);
  // The totals follow the same rule as the file lines: a value that is not finite is written as
  // null.
  totals.seconds = NAN;
  totals.raw = INFINITY;
  TextOut n;
  append_json_totals(&n, Command::kEncode, totals);
  const Json nj = parse_line(n);
  EXPECT_EQ(nj.at("seconds").kind, Json::Kind::kNull);
  EXPECT_EQ(nj.at("raw_bytes").kind, Json::Kind::kNull);
}

// A pair of C strings, so neither side can hold a zero byte.
struct HostileName {
const char* name;
const char* decoded;  // what a JSON reader gets back
};

// The first four names are valid UTF-8 and must come back unchanged, control bytes included. The
// others are malformed and get replacement characters. In the last row the literal is split
// because the compiler would read the A as one more hex digit of the escape. The Python test uses
// this table too.
const HostileName kHostileNames[] = {
    {"say \"cheese\".png", "say \"cheese\".png"},
    {"C:\\dir\\a.png", "C:\\dir\\a.png"},
    {"\x1b[2J\n\t\r\x01\x7f.png", "\x1b[2J\n\t\r\x01\x7f.png"},
    {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
    // A stray continuation byte, an overlong "/", a surrogate, a byte never
    // used, and a sequence cut short at the end: one U+FFFD per byte.
    {"a\x80z", "a\xef\xbf\xbdz"},
    {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xf5x\xff", "\xef\xbf\xbdx\xef\xbf\xbd"},
    {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"end\xe2\x82", "end\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xe2\x82" "A", "\xef\xbf\xbd\xef\xbf\xbd" "A"},
};
TEST(JsonLines, HostileNamesComeBackAsTheyWereOrAsReplacementCharacters) {

  for (const HostileName& c : kHostileNames) {
    JsonResult r = encode_result();
    // The same bytes go through all four text fields, so a field written without escaping would
    // break the line or differ after reading.
    r.name = c.name;
    r.output = c.name;
    r.message = c.name;
    const char* notes[] = {c.name};
    r.notes = notes;
    r.note_count = 1;
    r.status = kFail;
    TextOut t;
    append_json_result(&t, r);
    const Json j = parse_line(t);
    EXPECT_EQ(j.at("name").text, c.decoded) << c.name;
    EXPECT_EQ(j.at("output").text, c.decoded) << c.name;
    EXPECT_EQ(j.at("message").text, c.decoded) << c.name;
    ASSERT_EQ(j.at("notes").items.size(), 1u);
    EXPECT_EQ(j.at("notes").items[0].text, c.decoded) << c.name;
    // Replacing bad bytes is not a cut, so the flag must stay false.
    EXPECT_FALSE(j.at("truncated").flag) << c.name;
  }
  // Control bytes are written as \u00xx, never raw.
  JsonResult r = encode_result();
  r.name = "\x1b\x7f";
  TextOut t;
  append_json_result(&t, r);
  // Searches the raw line, because the reader would accept an unescaped 0x7F and give back the
  // same text.
  EXPECT_NE(std::string(t.buf, t.len).find("\"name\":\"\\u001b\\u007f\""), std::string::npos);
}

TEST(JsonLines, LongNamesAreCutAndFlaggedNeverLeftOpen) {
  // Names at the path limit whose every byte escapes six-fold, a long
  // message, many notes and the widest numbers: still one closed line.
  const std::string hostile(4095, '\x01');
  const std::string message(5000, '"');
  std::vector<std::string> note_text(300, std::string(20, '\\'));
  std::vector<const char*> notes;
  // These pointers lead into the strings of note_text, which must not change until the line has
  // been written.
  for (const auto& n : note_text) notes.push_back(n.c_str());
  JsonResult r;
  r.command = Command::kDecode;
  r.name = hostile.c_str();
  r.output = hostile.c_str();
  r.status = kChecksumMismatch;
  r.message = message.c_str();
  r.width = r.height = r.channels = r.bit_depth = r.maxval = 4294967295u;
  r.level = 2147483647;
  r.input_bytes = r.output_bytes = INT64_MAX;
  r.seconds = 999999999.999;
  r.notes = notes.data();
  r.note_count = notes.size();
  TextOut t;
  append_json_result(&t, r);
  const Json j = parse_line(t);
  EXPECT_TRUE(j.at("truncated").flag);
  EXPECT_EQ(j.keys(), kResultKeys);
  const std::string& name = j.at("name").text;
  // The lower bound makes sure a useful part of the name is left, since an empty name would pass
  // the prefix check too. That parse_line succeeded shows that no escape was cut in the middle.
  EXPECT_GT(name.size(), 700u);  // cut on a whole escape, a prefix of the name
  EXPECT_EQ(name, hostile.substr(0, name.size()));
  // Notes that do not fit are left out, and the array is still closed.
  EXPECT_LT(j.at("notes").items.size(), notes.size());

  // A plain path at the limit is never cut.
  const std::string path(4095, 'p');
  // These bytes need no escaping, so name and output take 4095 bytes each, and both must fit whole
  // beside the rest of the line.
  JsonResult plain = encode_result();
  plain.name = path.c_str();
  plain.output = path.c_str();
  TextOut p;
  append_json_result(&p, plain);
  const Json pj = parse_line(p);
  EXPECT_EQ(pj.at("name").text, path);
  EXPECT_EQ(pj.at("output").text, path);
  EXPECT_FALSE(pj.at("truncated").flag);

  // A cut never splits a character.
  std::string wide;
  while (wide.size() < 6000) wide += "\xf0\x9f\x98\x80";
  JsonResult w = encode_result();
  w.name = wide.c_str();
  TextOut wt;
  append_json_result(&wt, w);
  const Json wj = parse_line(wt);
  EXPECT_TRUE(wj.at("truncated").flag);
  // Each character takes four bytes, so a length that divides by four means the cut fell between
  // two of them. Half a character replaced by U+FFFD would add three bytes.
  EXPECT_EQ(wj.at("name").text.size() % 4, 0u);
}

TEST(JsonLines, APartlyFilledTextGivesLessRoomButAValidLine) {
  const std::string hostile(4095, '\x01');
  // The number of bytes already in the buffer before the JSON is added. The last case leaves only
  // 700 bytes for the line.
  for (size_t used : {size_t{100}, size_t{6000}, kTextCapacity - 700}) {
    TextOut t;
    // One byte less than used, because the line break added below fills the last one. The JSON
    // then starts exactly at offset used.
    const std::string before(used - 1, 'x');
    text_append(&t, (before + "\n").c_str());
    JsonResult r = encode_result();
    r.name = hostile.c_str();
    r.output = hostile.c_str();
    append_json_result(&t, r);
    // There are two flags: the TextOut's own one stays false because the line was fitted to the
    // room, while the "truncated" key inside the line tells of the shortened names.
    ASSERT_FALSE(t.truncated) << used;
    TextOut line;
    // Copies only what was added after the first used bytes, since parse_line wants a text that
    // holds a single line.
    text_append(&line, std::string(t.buf + used, t.len - used).c_str());
    EXPECT_TRUE(parse_line(line).at("truncated").flag) << used;
  }
  // Without room for the fixed part nothing is written and the cut is flagged.
  TextOut full;
  // Leaves 100 bytes, less than the keys and punctuation of an object need even with short names.
  text_append(&full, std::string(kTextCapacity - 100, 'x').c_str());
  const size_t len = full.len;
  append_json_result(&full, encode_result());
  EXPECT_TRUE(full.truncated);
  // The length is unchanged, so the line is added as a whole or not at all, and no half object
  // follows the earlier text.
  EXPECT_EQ(full.len, len);
}

// A second, independent reader, when the system has one: ok, failed, info,
// hostile and cut lines and the totals.
TEST(JsonLines, PythonReadsThemToo) {
  std::string lines;
  // Gives each result a TextOut of its own, so an earlier line never takes room from a later one.
  const auto add = [&](const JsonResult& r) {
    TextOut t;
    append_json_result(&t, r);
    lines.append(t.buf, t.len);
  };
  add(encode_result());
  JsonResult info;
  info.command = Command::kInfo;
  info.name = "i.kivor";
  info.maxval = 1023;
  add(info);
  for (const HostileName& c : kHostileNames) {
    JsonResult r;
    r.status = kFail;
    r.name = r.output = r.message = c.name;
    add(r);
  }
  const std::string hostile(4095, '\x01');
  JsonResult cut;
  cut.name = cut.output = hostile.c_str();
  add(cut);
  TextOut t;
  // The NaN must have become null by now. If it were written as it is, the script's parse_constant
  // hook would end Python with an error.
  append_json_totals(&t, Command::kTest, RunTotals{1, 2, 10, 5, NAN});
  lines.append(t.buf, t.len);

  const std::string path = ::testing::TempDir() + "kv_json_lines.txt";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(lines.data(), 1, lines.size(), f);
  std::fclose(f);
  // Strict UTF-8, and NaN or Infinity (which Python would accept) refused.
  const std::string command =
      "python3 -c 'import json,sys\n"
      "n = 0\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"):\n"
      "    json.loads(line, parse_constant=lambda c: sys.exit(\"constant \" + c))\n"
      "    n += 1\n"
      "print(n)\n' " +
      path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) said += buf;
  // The command sends standard error into the pipe as well, so "said" holds Python's message when
  // a line fails. The file is removed before the checks, so that neither a skip nor a failure
  // leaves it behind.
  const int status = pclose(p);
  std::remove(path.c_str());
  // The shell exits with 127 when it cannot find a command, so this case means a missing
  // interpreter and not a bad line.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no python3";
  EXPECT_EQ(status, 0) << said;
  // The four extra lines are the encode, the info, the cut result and the totals. With the 11
  // names in the table the script must print 15, which also shows that no line was lost or split.
  EXPECT_EQ(said, std::to_string(std::size(kHostileNames) + 4) + "\n");
}

}  // namespace
}  // namespace kivor
