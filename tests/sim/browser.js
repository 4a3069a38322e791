// Browser implementations of the simulator's injected helpers, built from the
// pako and spark-md5 modules the page test loads (passed in, not imported, so
// this file works however those are served).

/** Inflate over pako's streaming decoder; a truncated stream yields what has arrived. */
export function pakoInflate(pako) {
  return (bytes) => {
    const chunks = [];
    const inflater = new pako.Inflate();
    inflater.onData = (chunk) => chunks.push(chunk);
    inflater.onEnd = () => {};
    inflater.push(bytes, pako.constants.Z_SYNC_FLUSH);
    if (inflater.err) throw new Error(inflater.msg || "inflate failed");
    const out = new Uint8Array(chunks.reduce((sum, c) => sum + c.length, 0));
    let at = 0;
    for (const c of chunks) {
      out.set(c, at);
      at += c.length;
    }
    return out;
  };
}

/** MD5 through spark-md5 (the global SparkMD5 of its classic script). */
export function sparkMd5(SparkMD5) {
  return (bytes) => SparkMD5.ArrayBuffer.hash(bytes.slice().buffer);
}
