// Node implementations of the simulator's injected helpers (not for the browser).

import { createHash } from "node:crypto";
import { constants, inflateSync } from "node:zlib";

/** Inflates a zlib stream, or as much of it as has arrived. */
export function nodeInflate(bytes) {
  return new Uint8Array(inflateSync(bytes, { finishFlush: constants.Z_SYNC_FLUSH }));
}

/** MD5 of the bytes as 32 lowercase hexadecimal digits. */
export function nodeMd5(bytes) {
  return createHash("md5").update(bytes).digest("hex");
}
