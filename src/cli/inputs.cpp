// Input collection and output naming. Every buffer grows through
// AlignedBuffer, so running out of memory is a result, never an abort.
#include "cli/inputs.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace kivor {

// Grows buf (holding `used` bytes) to at least `needed` bytes by doubling.
static int grow_bytes(AlignedBuffer* buf, uint64_t used, uint64_t needed, uint64_t initial) {
  if (buf->size() >= needed) return kOk;
  uint64_t cap = buf->size() == 0 ? initial : buf->size();
  while (cap < needed) {
    if (checked_mul(cap, 2, &cap) != kOk) return kFail;
  }
  AlignedBuffer bigger;
  if (!bigger.allocate(cap, 8)) return kFail;
  if (used > 0) std::memcpy(bigger.data(), buf->data(), used);
  *buf = static_cast<AlignedBuffer&&>(bigger);
  return kOk;
}

int input_list_append(InputList* list, const char* path, size_t length, uint64_t prefix_length) {
  uint64_t text_needed = 0;
  if (checked_add(list->text_used, static_cast<uint64_t>(length) + 1, &text_needed) != kOk)
    return kFail;
  if (grow_bytes(&list->text, list->text_used, text_needed, 4096) != kOk) return kFail;
  if (list->count == list->capacity) {
    const uint64_t cap = list->capacity == 0 ? 64 : list->capacity * 2;
    uint64_t bytes = 0;
    if (checked_mul(cap, sizeof(InputEntry), &bytes) != kOk) return kFail;
    if (grow_bytes(&list->entries, list->count * sizeof(InputEntry), bytes, bytes) != kOk)
      return kFail;
    list->capacity = cap;
  }
  char* text = reinterpret_cast<char*>(list->text.data());
  std::memcpy(text + list->text_used, path, length);
  text[list->text_used + length] = '\0';
  InputEntry e;
  e.path_offset = list->text_used;
  e.path_length = length;
  e.prefix_length = prefix_length;
  list->entries.as<InputEntry>()[list->count++] = e;
  list->text_used = text_needed;
  return kOk;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

size_t base_name_offset(const char* path) {
  size_t base = 0;
  for (size_t i = 0; path[i] != '\0'; ++i)
    if (is_separator(path[i])) base = i + 1;
  return base;
}

static char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

static bool ends_with_nocase(const char* name, size_t len, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (len < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (ascii_lower(name[len - n + i]) != suffix[i]) return false;
  return true;
}

bool ends_with_nocase(const char* name, const char* suffix) {
  return ends_with_nocase(name, std::strlen(name), suffix);
}

bool has_known_extension(Command command, const char* name) {
  static const char* const kImageExtensions[] = {".ppm", ".pgm", ".pnm", ".pam", ".png", ".bmp"};
  const size_t len = std::strlen(name);
  if (command != Command::kEncode) return ends_with_nocase(name, len, ".kivor");
  for (const char* ext : kImageExtensions)
    if (ends_with_nocase(name, len, ext)) return true;
  return false;
}

// Just past the UTF-8 character at s: its first byte and any continuation
// bytes, so "?" and "*" never take half of a multi-byte character.
static const char* next_character(const char* s) {
  ++s;
  while ((static_cast<unsigned char>(*s) & 0xC0) == 0x80) ++s;
  return s;
}

bool match_pattern(const char* pattern, const char* name) {
  const char* p = pattern;
  const char* n = name;
  const char* star = nullptr;     // just after the last "*" seen
  const char* star_name = nullptr;  // where that "*" started matching
  while (*n != '\0') {
    if (*p == '*') {
      star = ++p;
      star_name = n;
    } else if (*p == '?') {
      ++p;
      n = next_character(n);
    } else if (*p != '\0' && ascii_lower(*p) == ascii_lower(*n)) {
      ++p;
      ++n;
    } else if (star != nullptr) {
      // Let the last "*" take one more character and retry from there.
      p = star;
      star_name = next_character(star_name);
      n = star_name;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

int compare_names(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned char x = static_cast<unsigned char>(ascii_lower(*a));
    const unsigned char y = static_cast<unsigned char>(ascii_lower(*b));
    if (x != y) return x < y ? -1 : 1;
    if (x == '\0') return 0;
  }
}

namespace {

// The entries of one folder: names NUL-terminated in one buffer.
struct NameSet {
  AlignedBuffer text;
  uint64_t text_used = 0;
  AlignedBuffer items;  // NameItem
  uint64_t count = 0;
  bool out_of_memory = false;
};

struct NameItem {
  uint64_t offset;
  bool is_folder;
};

// A folder on the current walk path, so that a link back to it is not followed.
struct WalkAncestor {
  FileIdentity id;
  const WalkAncestor* parent;
};

struct Walk {
  const RunSettings* settings;
  InputList* list;
};

}  // namespace

// Longer names would not fit the 1024-byte name limit of the walk.
static constexpr size_t kMaxNameBytes = 1023;

static int collect_name(void* ctx, const char* name, bool is_folder) {
  NameSet* set = static_cast<NameSet*>(ctx);
  const size_t len = std::strlen(name);
  if (len > kMaxNameBytes) return 0;
  if (grow_bytes(&set->text, set->text_used, set->text_used + len + 1, 4096) != kOk ||
      grow_bytes(&set->items, set->count * sizeof(NameItem), (set->count + 1) * sizeof(NameItem),
                 64 * sizeof(NameItem)) != kOk) {
    set->out_of_memory = true;
    return 2;  // stops the listing
  }
  std::memcpy(set->text.data() + set->text_used, name, len + 1);
  set->items.as<NameItem>()[set->count++] = NameItem{set->text_used, is_folder};
  set->text_used += len + 1;
  return 0;
}

// Whether joining a name to this folder needs a "/". A trailing "\" names
// a folder for the user, but the file system only separates at "/", so the
// joined name still needs one to land inside that folder.
static bool join_needs_slash(const char* folder, size_t len) {
  return len > 0 && folder[len - 1] != '/';
}

// folder + "/" + name, without the "/" when folder is empty or ends with "/".
static int join_path(const char* folder, const char* name, AlignedBuffer* out) {
  const size_t flen = std::strlen(folder);
  const size_t nlen = std::strlen(name);
  const bool slash = join_needs_slash(folder, flen);
  if (!out->allocate(flen + (slash ? 1 : 0) + nlen + 1, 8)) return kFail;
  char* p = reinterpret_cast<char*>(out->data());
  std::memcpy(p, folder, flen);
  if (slash) p[flen] = '/';
  std::memcpy(p + flen + (slash ? 1 : 0), name, nlen + 1);
  return kOk;
}

static int walk_folder(const Walk& walk, const char* folder, uint64_t prefix_length,
                       const char* pattern, const WalkAncestor* parent) {
  WalkAncestor self{{}, parent};
  if (file_identity(folder[0] == '\0' ? "." : folder, &self.id) == kOk) {
    for (const WalkAncestor* a = parent; a != nullptr; a = a->parent)
      if (a->id == self.id) return kOk;  // a link back up: the walk would never end
  }

  NameSet set;
  const int listed = list_folder(folder, collect_name, &set);
  if (set.out_of_memory) return kFail;
  if (listed != kOk) return kOk;  // a folder that cannot be listed contributes nothing

  AlignedBuffer order_buf;
  if (set.count > 0 && !order_buf.allocate(set.count * sizeof(uint64_t), 8)) return kFail;
  uint64_t* order = order_buf.as<uint64_t>();
  const NameItem* items = set.items.as<NameItem>();
  const char* text = reinterpret_cast<const char*>(set.text.data());
  uint64_t files = 0;
  for (uint64_t i = 0; i < set.count; ++i) {
    const char* name = text + items[i].offset;
    if (items[i].is_folder) continue;
    if (pattern != nullptr && !match_pattern(pattern, name)) continue;
    if (!has_known_extension(walk.settings->command, name)) continue;
    order[files++] = i;
  }
  uint64_t folders = files;
  if (walk.settings->recursive) {
    for (uint64_t i = 0; i < set.count; ++i)
      if (items[i].is_folder) order[folders++] = i;
  }
  // Names that differ only in letter case compare equal; their bytes then
  // decide, so the order never depends on the order of the listing.
  const auto by_name = [&](uint64_t a, uint64_t b) {
    const char* x = text + items[a].offset;
    const char* y = text + items[b].offset;
    const int c = compare_names(x, y);
    return c != 0 ? c < 0 : std::strcmp(x, y) < 0;
  };
  std::sort(order, order + files, by_name);
  std::sort(order + files, order + folders, by_name);

  for (uint64_t k = 0; k < folders; ++k) {
    AlignedBuffer joined;
    if (join_path(folder, text + items[order[k]].offset, &joined) != kOk) return kFail;
    const char* path = reinterpret_cast<const char*>(joined.data());
    if (k < files) {
      if (input_list_append(walk.list, path, std::strlen(path), prefix_length) != kOk)
        return kFail;
    } else if (walk_folder(walk, path, prefix_length, pattern, &self) != kOk) {
      return kFail;
    }
  }
  return kOk;
}

static bool has_wildcard(const char* s) {
  for (; *s != '\0'; ++s)
    if (*s == '*' || *s == '?') return true;
  return false;
}

int collect_inputs(const RunSettings& settings, const char* const* names, int count,
                   InputList* out) {
  const Walk walk{&settings, out};
  for (int i = 0; i < count; ++i) {
    const char* name = names[i];
    const size_t len = std::strlen(name);
    const size_t base = base_name_offset(name);
    if (path_exists(name) && !path_is_folder(name)) {
      if (input_list_append(out, name, len, base) != kOk) return kFail;
    } else if (path_is_folder(name)) {
      const uint64_t prefix = len + (join_needs_slash(name, len) ? 1 : 0);
      if (walk_folder(walk, name, prefix, nullptr, nullptr) != kOk) return kFail;
    } else if (has_wildcard(name + base)) {
      AlignedBuffer folder;
      if (!folder.allocate(base + 1, 8)) return kFail;
      char* f = reinterpret_cast<char*>(folder.data());
      std::memcpy(f, name, base);
      f[base] = '\0';
      const uint64_t before = out->count;
      const uint64_t prefix = base + (join_needs_slash(f, base) ? 1 : 0);
      if (walk_folder(walk, f, prefix, name + base, nullptr) != kOk) return kFail;
      if (out->count == before && input_list_append(out, name, len, base) != kOk) return kFail;
    } else if (input_list_append(out, name, len, base) != kOk) {
      return kFail;
    }
  }
  return kOk;
}

const char* decide_output_folder(RunSettings* settings, uint64_t input_count) {
  const char* path = settings->output_path;
  const size_t len = std::strlen(path);
  settings->output_is_folder = false;
  if (path_is_folder(path)) {
    settings->output_is_folder = true;
  } else if (len == 0) {
    // An empty name is a file name; its writes fail.
  } else if (is_separator(path[len - 1])) {
    if (make_folder(path) != kOk && !path_is_folder(path)) return "cannot make the output folder";
    settings->output_is_folder = true;
  } else if (input_count >= 2) {
    return "-o FILE takes one input; give a folder for several";
  }
  return nullptr;
}

const char* decode_extension(const RunSettings& settings, uint32_t channels) {
  if (settings.output_extension != nullptr) return settings.output_extension;
  if (channels == 1) return ".pgm";
  if (channels == 3) return ".ppm";
  return ".pam";
}

int init_written_outputs(WrittenOutputs* w, uint64_t capacity) {
  w->count = 0;
  w->capacity = 0;
  uint64_t bytes = 0;
  if (checked_mul(capacity < 1 ? 1 : capacity, sizeof(FileIdentity), &bytes) != kOk) return kFail;
  if (!w->ids.allocate(bytes, 8)) return kFail;
  w->capacity = capacity < 1 ? 1 : capacity;
  return kOk;
}

void remember_written_output(WrittenOutputs* w, const char* output_name) {
  FileIdentity id;
  if (w->count >= w->capacity || file_identity(output_name, &id) != kOk) return;
  w->ids.as<FileIdentity>()[w->count++] = id;
}

static const char kCannotMakePath[] = "cannot make the output path";

const char* compose_output_name(const RunSettings& settings, const char* input,
                                uint64_t prefix_length, const char* extension,
                                char out[kPathBufferSize]) {
  const size_t input_len = std::strlen(input);
  const size_t base = base_name_offset(input);
  size_t stem_len = input_len;
  for (size_t i = input_len; i > base; --i) {
    if (input[i - 1] == '.') {
      stem_len = i - 1;
      break;
    }
  }
  const size_t ext_len = std::strlen(extension);
  const size_t default_len = stem_len + ext_len;
  if (default_len > kMaxPathBytes) return kCannotMakePath;

  if (settings.output_path == nullptr) {
    std::memcpy(out, input, stem_len);
    std::memcpy(out + stem_len, extension, ext_len + 1);
    return nullptr;
  }
  const size_t folder_len = std::strlen(settings.output_path);
  if (!settings.output_is_folder) {
    if (folder_len > kMaxPathBytes) return kCannotMakePath;
    std::memcpy(out, settings.output_path, folder_len + 1);
    return nullptr;
  }
  // The prefix lies in the input's folder part, which the stem always keeps.
  const size_t skip = prefix_length < stem_len ? static_cast<size_t>(prefix_length) : stem_len;
  const bool slash = join_needs_slash(settings.output_path, folder_len);
  const size_t total = folder_len + (slash ? 1 : 0) + (default_len - skip);
  if (total > kMaxPathBytes) return kCannotMakePath;
  char* p = out;
  std::memcpy(p, settings.output_path, folder_len);
  p += folder_len;
  if (slash) *p++ = '/';
  std::memcpy(p, input + skip, stem_len - skip);
  p += stem_len - skip;
  std::memcpy(p, extension, ext_len + 1);
  return nullptr;
}

OutputCheck prepare_output(const RunSettings& settings, const char* input, const char* output,
                           const WrittenOutputs& written, const char** message) {
  *message = nullptr;
  if (settings.output_path != nullptr && settings.output_is_folder) {
    // Each folder between the output folder and the file name must exist.
    // Only "/" can end a folder here: a "\" below the output folder comes
    // from a file name found in a listing, and that file is no folder.
    char prefix[kPathBufferSize];
    const size_t start = std::strlen(settings.output_path);
    for (size_t i = start; output[i] != '\0'; ++i) {
      if (output[i] != '/' || i == 0) continue;
      std::memcpy(prefix, output, i);
      prefix[i] = '\0';
      if (path_is_folder(prefix)) continue;
      if (make_folder(prefix) != kOk && !path_is_folder(prefix)) {
        *message = kCannotMakePath;
        return OutputCheck::kInputPathFailure;
      }
    }
  }
  if (!path_exists(output) || path_is_folder(output)) return OutputCheck::kOk;
  // Whatever -f allows, an output must not destroy its input or an earlier
  // output of this run; these say more than "exists", so they come first.
  FileIdentity out_id;
  FileIdentity in_id;
  if (file_identity(output, &out_id) == kOk) {
    if (file_identity(input, &in_id) == kOk && in_id == out_id) {
      *message = "output is the input file";
      return OutputCheck::kOutputNameFailure;
    }
    const FileIdentity* ids = written.ids.as<FileIdentity>();
    for (uint64_t i = 0; i < written.count; ++i) {
      if (ids[i] == out_id) {
        *message = "output already written in this run";
        return OutputCheck::kOutputNameFailure;
      }
    }
  }
  if (!settings.overwrite && !settings.skip_exists_check) {
    *message = "exists (use -f to overwrite)";
    return OutputCheck::kOutputNameFailure;
  }
  return OutputCheck::kOk;
}

}  // namespace kivor
