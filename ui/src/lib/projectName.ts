import { two } from "./format";

/** "channel_2026-08-01_14-30": the channel name with the local date and time. */
export function defaultProjectName(channelName: string, now: Date = new Date()): string {
  const date = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  const time = `${two(now.getHours())}-${two(now.getMinutes())}`;
  return `${channelName}_${date}_${time}`;
}
