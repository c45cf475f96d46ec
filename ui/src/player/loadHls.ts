import type HlsType from "hls.js";

let loading: Promise<typeof HlsType> | null = null;

/** The HLS player library, fetched the first time a live playlist is played and kept afterwards. */
export function loadHls(): Promise<typeof HlsType> {
  loading ??= import("hls.js").then((module) => module.default);
  return loading;
}
