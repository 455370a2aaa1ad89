// Reads the PNM files beside the decode vectors (P5, P6, P7) into the shape
// decode() returns, for comparing samples. 16-bit PNM samples are big-endian.
export function readPnm(buf) {
  const text = (from, to) => String.fromCharCode(...buf.subarray(from, to));
  const magic = text(0, 2);
  let pos = 2;
  const fields = {};
  if (magic === 'P7') {
    for (;;) {
      const eol = buf.indexOf(0x0a, pos);
      const line = text(pos, eol).trim();
      pos = eol + 1;
      if (line === 'ENDHDR') break;
      const [key, value] = line.split(/\s+/);
      if (key) fields[key] = value;
    }
  } else if (magic === 'P5' || magic === 'P6') {
    const tokens = [];
    while (tokens.length < 3) {
      while (/\s/.test(text(pos, pos + 1))) ++pos;
      if (text(pos, pos + 1) === '#') { pos = buf.indexOf(0x0a, pos) + 1; continue; }
      const start = pos;
      while (!/\s/.test(text(pos, pos + 1))) ++pos;
      tokens.push(text(start, pos));
    }
    ++pos;  // the single whitespace byte before the samples
    [fields.WIDTH, fields.HEIGHT, fields.MAXVAL] = tokens;
    fields.DEPTH = magic === 'P5' ? '1' : '3';
  } else {
    throw new Error(`not a PNM file: ${magic}`);
  }
  const width = Number(fields.WIDTH), height = Number(fields.HEIGHT);
  const channels = Number(fields.DEPTH), maxval = Number(fields.MAXVAL);
  const n = width * height * channels;
  let data;
  if (maxval < 256) {
    data = buf.slice(pos, pos + n);
  } else {
    data = new Uint16Array(n);
    for (let i = 0; i < n; ++i) data[i] = (buf[pos + 2 * i] << 8) | buf[pos + 2 * i + 1];
  }
  if (data.length !== n) throw new Error('PNM cut short');
  return { width, height, channels, maxval, data };
}

// Index of the first differing sample, or -1.
export function firstDifference(a, b) {
  if (a.length !== b.length) return Math.min(a.length, b.length);
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return i;
  return -1;
}
