/* kivor._kivor: the CPython binding of libkivor. Pixels and coded bytes come
 * through the buffer protocol, so numpy arrays, bytes, bytearray, memoryview
 * and mmap all work without copies; the GIL is released while the library
 * codes. Argument policy (dtypes, maxval, limits) lives in kivor/__init__.py;
 * this file checks only what it needs to stay memory-safe. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <kivor/kivor.h>

/* kivor._errors.from_status(status, text, detail) -> exception instance. */
static PyObject* g_from_status = NULL;

/* Builds the exception by calling g_from_status and leaves it set. The result is NULL in every
   case, so a caller can return it directly or use it in a conditional expression. If the factory
   itself fails, its own exception stays set instead. */
static PyObject* raise_status(kv_status status, PyObject* detail) {
  PyObject* exc = PyObject_CallFunction(g_from_status, "isO", (int)status,
                                        kv_status_text(status), detail ? detail : Py_None);
  if (exc == NULL) return NULL;
  /* PyErr_SetObject takes its own references, so the one owned here is dropped afterwards. */
  PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
  Py_DECREF(exc);
  return NULL;
}

/* Returns 0, or -1 with ValueError set. Callers pass fixed values for what their job does not use:
   level 2 when decoding, png_level 0 where no PNG is written. Zero threads is accepted and means
   every logical processor. */
static int options_from(int level, int threads, unsigned long long max_pixels,
                        unsigned long long max_memory, int png_level, kv_options* o) {
  /* The defaults come first because image_format, file_flags and the metadata fields are not set
     below. The file helpers therefore choose the format by name and keep no metadata. */
  kv_default_options(o);
  o->level = level;
  o->threads = threads;
  o->max_pixels = max_pixels;
  o->max_memory = max_memory;
  o->png_level = png_level;
  if (level < 0 || level > 6 || threads < 0 || threads > 64 || png_level < 0 || png_level > 9) {
    PyErr_SetString(PyExc_ValueError, "level, threads or png_level out of range");
    return -1;
  }
  return 0;
}

/* The nine values are positional, so their order is part of the interface with the Python side.
   Each "I" matches one uint32_t field; file_size and the metadata fields are left out. */
static PyObject* info_tuple(const kv_info* i) {
  return Py_BuildValue("(IIIIIIIII)", i->width, i->height, i->channels, i->bit_depth,
                       i->maxval, i->level, i->bytes_per_sample, i->strip_height,
                       i->format_version);
}

/* The image a buffer of shape (H, W) or (H, W, C) describes, with pixels
 * contiguous inside each row; rows may be any distance apart, but forward. */
static int image_of_buffer(const Py_buffer* v, kv_image_desc* d) {
  /* Must come before the shape and strides are read: index 2 exists only with three dimensions. */
  if (v->ndim != 2 && v->ndim != 3) {
    PyErr_SetString(PyExc_ValueError, "pixels must have 2 or 3 dimensions");
    return -1;
  }
  if (v->itemsize != 1 && v->itemsize != 2) {
    PyErr_SetString(PyExc_TypeError, "samples must be 1 or 2 bytes");
    return -1;
  }
  /* The comparison is exact, so a byte-swapped ">H" or a signed "h" is refused even though its
     item size fits. */
  if (v->format != NULL && strcmp(v->format, v->itemsize == 1 ? "B" : "H") != 0) {
    PyErr_Format(PyExc_TypeError, "samples must be native unsigned integers, not '%s'",
                 v->format);
    return -1;
  }
  const Py_ssize_t h = v->shape[0], w = v->shape[1], c = v->ndim == 3 ? v->shape[2] : 1;
  /* These bounds make the casts to uint32_t below lossless and keep the row size small: at most
     16777216 * 4 * 2 = 2^27 bytes, which cannot overflow Py_ssize_t. */
  if (h < 1 || w < 1 || h > 16777216 || w > 16777216 || c < 1 || c > 4) {
    PyErr_SetString(PyExc_ValueError, "image shape out of range");
    return -1;
  }
  const Py_ssize_t pixel = c * v->itemsize, row = w * pixel;
  /* For RGB uint16 samples the strides must end in 6, 2. The stride of a dimension of length 1 is
     never stepped over and may hold any value, so it is not tested. */
  const int inner_ok = (v->ndim == 2 || v->strides[2] == v->itemsize || c == 1) &&
                       (v->strides[1] == pixel || w == 1);
  /* A single row has no meaningful row distance, so the packed size stands in. For 100 RGB uint8
     pixels, row is 300: a stride of 320 passes as padding, while -300 (a vertically flipped view)
     or 0 (a repeated row) is refused. */
  const Py_ssize_t stride = h == 1 ? row : v->strides[0];
  if (!inner_ok || stride < row) {
    PyErr_SetString(PyExc_ValueError, "pixels inside a row must be contiguous");
    return -1;
  }
  /* bit_depth and maxval stay 0 here. py_encode fills them in, while py_decode_into needs only the
     shape and the row distance. */
  memset(d, 0, sizeof *d);
  d->width = (uint32_t)w;
  d->height = (uint32_t)h;
  d->channels = (uint32_t)c;
  d->bytes_per_row = (size_t)stride;
  return 0;
}

PyDoc_STRVAR(encode_doc,
             "encode(pixels, bit_depth, maxval, level, threads) -> bytes\n\n"
             "Codes a buffer of shape (H, W[, C]) of uint8 or uint16 samples.");

/* Encodes straight into a bytes object of the worst-case size and then shrinks it, so the coded
   data needs no second buffer of its own. */
static PyObject* py_encode(PyObject* self, PyObject* args) {
  PyObject* obj;
  unsigned int bit_depth, maxval;
  int level, threads;
  if (!PyArg_ParseTuple(args, "OIIii:encode", &obj, &bit_depth, &maxval, &level, &threads))
    return NULL;
  kv_options o;
  if (options_from(level, threads, KV_DEFAULT_MAX_PIXELS, KV_DEFAULT_MAX_MEMORY, 0, &o) != 0)
    return NULL;
  Py_buffer v;
  /* Asks for strides and the format, and accepts read-only exporters. From here on every exit must
     pass through done, which releases the view. */
  if (PyObject_GetBuffer(obj, &v, PyBUF_RECORDS_RO) != 0) return NULL;
  PyObject* out = NULL;
  kv_image_desc d;
  if (image_of_buffer(&v, &d) != 0) goto done;
  /* One-byte samples go with depth 8 and no other. The library derives the sample size from the
     depth, so depth 12 on a uint8 buffer would make it read two bytes for each one present. */
  if ((v.itemsize == 1) != (bit_depth == 8) || bit_depth < 8 || bit_depth > 16) {
    PyErr_SetString(PyExc_ValueError, "bit depth does not match the sample size");
    goto done;
  }
  d.bit_depth = bit_depth;
  d.maxval = maxval;
  /* A capacity of 0 means the library rejects the description, for example a maxval too large for
     the depth. The upper test protects the cast to Py_ssize_t. */
  const uint64_t capacity = kv_max_encoded_size(&d);
  if (capacity == 0 || capacity > (uint64_t)PY_SSIZE_T_MAX) {
    raise_status(KV_ERROR_INVALID_ARGUMENT, NULL);
    goto done;
  }
  out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity);
  if (out == NULL) goto done;
  size_t written = 0;
  kv_status s;
  /* No Python API may be used until the GIL is back. The held view keeps the pixels alive
     meanwhile, and no other code has a reference to out yet. */
  Py_BEGIN_ALLOW_THREADS
  s = kv_encode(&d, v.buf, &o, PyBytes_AS_STRING(out), (size_t)capacity, &written);
  Py_END_ALLOW_THREADS
  if (s != KV_OK) {
    /* Sets out to NULL, so that the shared exit reports the exception rather than returning a
       partly filled object. */
    Py_CLEAR(out);
    raise_status(s, NULL);
    goto done;
  }
  if (_PyBytes_Resize(&out, (Py_ssize_t)written) != 0) out = NULL;
done:
  PyBuffer_Release(&v);
  return out;
}

PyDoc_STRVAR(read_info_doc, "read_info(data) -> tuple\n\nThe header fields of a .kivor file.");

static PyObject* py_read_info(PyObject* self, PyObject* obj) {
  Py_buffer v;
  if (PyObject_GetBuffer(obj, &v, PyBUF_SIMPLE) != 0) return NULL;
  kv_info info;
  const kv_status s = kv_read_info(v.buf, (size_t)v.len, &info);
  /* info holds plain values, not pointers into the buffer, so the view can go before the status is
     looked at. */
  PyBuffer_Release(&v);
  if (s != KV_OK) return raise_status(s, NULL);
  return info_tuple(&info);
}

/* Bytes no Python code can change during a call: bytes objects, views of
 * them, and read-only maps (whose file only another writer could change). */
static int is_immutable(PyObject* obj, const Py_buffer* v) {
  /* A view is judged by the object that exports its memory, so a read-only view of a bytearray
     does not count as immutable. The base is NULL for a view over raw memory, which is then
     treated as changeable. */
  if (PyMemoryView_Check(obj)) obj = PyMemoryView_GET_BASE(obj);
  if (obj == NULL) return 0;
  if (PyBytes_CheckExact(obj)) return 1;
  return v->readonly && strcmp(Py_TYPE(obj)->tp_name, "mmap.mmap") == 0;
}

PyDoc_STRVAR(decode_into_doc,
             "decode_into(data, out, threads, max_pixels, max_memory) -> None\n\n"
             "Decodes a .kivor file into a writable buffer of the image's shape.");

static PyObject* py_decode_into(PyObject* self, PyObject* args) {
  PyObject *data_obj, *out_obj;
  int threads;
  unsigned long long max_pixels, max_memory;
  if (!PyArg_ParseTuple(args, "OOiKK:decode_into", &data_obj, &out_obj, &threads, &max_pixels,
                        &max_memory))
    return NULL;
  kv_options o;
  if (options_from(2, threads, max_pixels, max_memory, 0, &o) != 0) return NULL;
  Py_buffer data, out;
  if (PyObject_GetBuffer(data_obj, &data, PyBUF_SIMPLE) != 0) return NULL;
  /* The output must be writable. If this request fails, only the input view exists and it is
     released here; later failures go through done, which releases both. */
  if (PyObject_GetBuffer(out_obj, &out, PyBUF_RECORDS) != 0) {
    PyBuffer_Release(&data);
    return NULL;
  }
  PyObject* result = NULL;
  void* copy = NULL;
  const void* bytes = data.buf;
  kv_image_desc d;
  kv_info info;
  if (image_of_buffer(&out, &d) != 0) goto done;
  /* The decoder sizes its writes by the header it reads itself: bytes that
   * another thread could change while the GIL is released are decoded from a
   * private copy, so that header is the one checked here. */
  if (!is_immutable(data_obj, &data) && data.len > 0) {
    copy = malloc((size_t)data.len);
    if (copy == NULL) {
      PyErr_NoMemory();
      goto done;
    }
    memcpy(copy, data.buf, (size_t)data.len);
    bytes = copy;
  }
  kv_status s = kv_read_info(bytes, (size_t)data.len, &info);
  if (s != KV_OK) {
    raise_status(s, NULL);
    goto done;
  }
  /* kv_decode is given no size for the output, so this comparison is what keeps its writes inside
     the array. A (480, 640, 3) uint8 array takes only a 640 x 480 image of 3 channels and 1-byte
     samples. */
  if (info.width != d.width || info.height != d.height || info.channels != d.channels ||
      (Py_ssize_t)info.bytes_per_sample != out.itemsize) {
    PyErr_SetString(PyExc_ValueError, "output array does not match the image");
    goto done;
  }
  Py_BEGIN_ALLOW_THREADS
  s = kv_decode(bytes, (size_t)data.len, &o, out.buf, d.bytes_per_row);
  Py_END_ALLOW_THREADS
  if (s != KV_OK) {
    /* A checksum mismatch also raises, although the output array then already holds every decoded
       row. */
    raise_status(s, NULL);
    goto done;
  }
  result = Py_NewRef(Py_None);
done:
  free(copy);
  PyBuffer_Release(&out);
  PyBuffer_Release(&data);
  return result;
}

PyDoc_STRVAR(encode_file_doc,
             "encode_file(image_path, kivor_path, level, threads) -> tuple\n\n"
             "kv_encode_file: a PNM, PNG or BMP file to a .kivor file.");

static PyObject* py_encode_file(PyObject* self, PyObject* args) {
  PyObject *src = NULL, *dst = NULL;
  int level, threads;
  if (!PyArg_ParseTuple(args, "O&O&ii:encode_file", PyUnicode_FSConverter, &src,
                        PyUnicode_FSConverter, &dst, &level, &threads)) {
    /* When a later argument fails, the parser has already had PyUnicode_FSConverter release the
       converted paths and reset them to NULL, so this must tolerate NULL. */
    Py_XDECREF(src);
    return NULL;
  }
  PyObject* result = NULL;
  kv_options o;
  if (options_from(level, threads, KV_DEFAULT_MAX_PIXELS, KV_DEFAULT_MAX_MEMORY, 0, &o) == 0) {
    kv_info info;
    kv_status s;
    /* The two bytes objects owned by this call keep the path strings valid while the GIL is
       released. */
    Py_BEGIN_ALLOW_THREADS
    s = kv_encode_file(PyBytes_AS_STRING(src), PyBytes_AS_STRING(dst), &o, &info);
    Py_END_ALLOW_THREADS
    result = s == KV_OK ? info_tuple(&info) : raise_status(s, src);
  }
  Py_DECREF(src);
  Py_DECREF(dst);
  return result;
}

PyDoc_STRVAR(decode_file_doc,
             "decode_file(kivor_path, image_path_or_None, threads, max_pixels, max_memory, "
             "png_level) -> tuple\n\n"
             "kv_decode_file: a .kivor file to PNM, PNG or BMP; None only verifies.");

/* An "O&" converter that stores NULL for None and otherwise hands over to PyUnicode_FSConverter,
   including its cleanup call with a NULL obj. */
static int optional_path(PyObject* obj, void* out) {
  if (obj == Py_None) {
    *(PyObject**)out = NULL;
    /* A plain 1, not Py_CLEANUP_SUPPORTED: the parser must not ask for cleanup here, as
       PyUnicode_FSConverter would then drop a reference through the NULL just stored. */
    return 1;
  }
  return PyUnicode_FSConverter(obj, out);
}

static PyObject* py_decode_file(PyObject* self, PyObject* args) {
  PyObject *src = NULL, *dst = NULL;
  int threads, png_level;
  unsigned long long max_pixels, max_memory;
  if (!PyArg_ParseTuple(args, "O&O&iKKi:decode_file", PyUnicode_FSConverter, &src,
                        optional_path, &dst, &threads, &max_pixels, &max_memory, &png_level)) {
    Py_XDECREF(src);
    return NULL;
  }
  PyObject* result = NULL;
  kv_options o;
  if (options_from(2, threads, max_pixels, max_memory, png_level, &o) == 0) {
    kv_info info;
    kv_status s;
    /* A NULL path makes kv_decode_file verify without writing anything. */
    const char* out_path = dst != NULL ? PyBytes_AS_STRING(dst) : NULL;
    Py_BEGIN_ALLOW_THREADS
    s = kv_decode_file(PyBytes_AS_STRING(src), out_path, &o, &info);
    Py_END_ALLOW_THREADS
    result = s == KV_OK ? info_tuple(&info) : raise_status(s, src);
  }
  Py_DECREF(src);
  Py_XDECREF(dst);
  return result;
}

PyDoc_STRVAR(read_file_info_doc,
             "read_file_info(path) -> (tuple, int)\n\n"
             "The header fields of a .kivor file and its size in bytes.");

static PyObject* py_read_file_info(PyObject* self, PyObject* arg) {
  PyObject* path = NULL;
  if (!PyUnicode_FSConverter(arg, &path)) return NULL;
  kv_info info;
  uint64_t size = 0;
  kv_status s;
  Py_BEGIN_ALLOW_THREADS
  s = kv_read_file_info(PyBytes_AS_STRING(path), &info, &size);
  Py_END_ALLOW_THREADS
  PyObject* result = NULL;
  if (s != KV_OK) {
    raise_status(s, path);
  } else {
    PyObject* t = info_tuple(&info);
    /* "N" hands the reference to t over to the new tuple, so t needs no release here. */
    if (t != NULL) result = Py_BuildValue("(NK)", t, (unsigned long long)size);
  }
  Py_DECREF(path);
  return result;
}

static PyObject* py_status_text(PyObject* self, PyObject* arg) {
  const long status = PyLong_AsLong(arg);
  /* -1 is both a possible argument and the error return, so only a pending exception tells them
     apart. */
  if (status == -1 && PyErr_Occurred()) return NULL;
  /* Out-of-range numbers become 255 before the cast, so -3 and 300 get the same text. */
  return PyUnicode_FromString(kv_status_text(status < 0 || status > 255 ? (kv_status)255
                                                                        : (kv_status)status));
}

static PyObject* py_version(PyObject* self, PyObject* unused) {
  return PyUnicode_FromString(kv_version());
}

static PyObject* py_release_memory(PyObject* self, PyObject* unused) {
  /* Frees the workspace of the calling thread only; other threads keep theirs. */
  kv_release_memory();
  Py_RETURN_NONE;
}

/* Each flag must suit how its function reads the second parameter: a tuple for METH_VARARGS, the
   bare argument for METH_O, nothing for METH_NOARGS. */
static PyMethodDef methods[] = {
    {"encode", py_encode, METH_VARARGS, encode_doc},
    {"read_info", py_read_info, METH_O, read_info_doc},
    {"decode_into", py_decode_into, METH_VARARGS, decode_into_doc},
    {"encode_file", py_encode_file, METH_VARARGS, encode_file_doc},
    {"decode_file", py_decode_file, METH_VARARGS, decode_file_doc},
    {"read_file_info", py_read_file_info, METH_O, read_file_info_doc},
    {"status_text", py_status_text, METH_O, "kv_status_text(status)."},
    {"version", py_version, METH_NOARGS, "kv_version(): the linked library's version."},
    {"release_memory", py_release_memory, METH_NOARGS, "kv_release_memory()."},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says that the module keeps its state in globals, here g_from_status. */
static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "kivor._kivor", "The C binding of libkivor; use the kivor package.",
    -1, methods, NULL, NULL, NULL, NULL,
};

/* Fetches the exception factory before creating the module, so no function can be called while
   g_from_status is still NULL. That reference is kept from then on. */
PyMODINIT_FUNC PyInit__kivor(void) {
  PyObject* errors = PyImport_ImportModule("kivor._errors");
  if (errors == NULL) return NULL;
  g_from_status = PyObject_GetAttrString(errors, "from_status");
  Py_DECREF(errors);
  if (g_from_status == NULL) return NULL;
  PyObject* m = PyModule_Create(&module);
  if (m == NULL) return NULL;
  /* The limits go through unsigned long long because 2^31 does not fit the long of
     PyModule_AddIntConstant where long has 32 bits. PyModule_AddObject also fails on a NULL value,
     so a failed conversion ends up here too. */
  if (PyModule_AddIntConstant(m, "FORMAT_VERSION", KV_FORMAT_VERSION) != 0 ||
      PyModule_AddObject(m, "DEFAULT_MAX_PIXELS",
                         PyLong_FromUnsignedLongLong(KV_DEFAULT_MAX_PIXELS)) != 0 ||
      PyModule_AddObject(m, "DEFAULT_MAX_MEMORY",
                         PyLong_FromUnsignedLongLong(KV_DEFAULT_MAX_MEMORY)) != 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
