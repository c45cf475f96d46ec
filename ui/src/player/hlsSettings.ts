import type { HlsConfig, LoadPolicy } from "hls.js";

type Retries = { maxNumRetry: number; retryDelayMs?: number };

// A policy of the library's defaults with the retry counts (and delay) changed, for failed and for
// timed-out requests alike.
function withRetries(policy: LoadPolicy, { maxNumRetry, retryDelayMs }: Retries): LoadPolicy {
  const base = policy.default;
  const retry = (rule: typeof base.errorRetry) =>
    rule ? { ...rule, maxNumRetry, ...(retryDelayMs !== undefined ? { retryDelayMs } : {}) } : rule;
  return { default: { ...base, errorRetry: retry(base.errorRetry), timeoutRetry: retry(base.timeoutRetry) } };
}

/**
 * The settings of every preview instance: no low-latency features; start two target durations behind
 * the live end and never jump ahead on its own however far behind playback falls; 12 retries of the
 * playlist (the first after 1 s), of its refreshes and of segments. Everything else stays the library's.
 */
export function hlsSettings(defaults: HlsConfig): Partial<HlsConfig> {
  return {
    lowLatencyMode: false,
    liveSyncDurationCount: 2,
    liveMaxLatencyDurationCount: Infinity,
    manifestLoadPolicy: withRetries(defaults.manifestLoadPolicy, { maxNumRetry: 12, retryDelayMs: 1000 }),
    playlistLoadPolicy: withRetries(defaults.playlistLoadPolicy, { maxNumRetry: 12 }),
    fragLoadPolicy: withRetries(defaults.fragLoadPolicy, { maxNumRetry: 12 }),
  };
}
