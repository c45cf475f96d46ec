import { describe, expect, it, vi } from "vitest";
import { checkChannelUrl } from "./channelUrl";
import { defaultProjectName } from "./projectName";

describe("checkChannelUrl", () => {
  const fullUrl = "Enter a full Twitch or Kick channel URL.";
  const homepage = "Use a Twitch or Kick channel homepage URL.";
  it.each([
    ["https://www.twitch.tv/somechannel", null],
    ["https://twitch.tv/somechannel/", null],
    ["https://kick.com/SomeChannel?ref=home", null],
    ["https://WWW.Kick.com/abc#top", null],
    ["  https://www.twitch.tv/somechannel  ", null],
    ["http://twitch.tv:8080/somechannel", null],
    ["twitch.tv/somechannel", fullUrl],
    ["somechannel", fullUrl],
    ["https://www.twitch.tv/somechannel/videos", homepage],
    ["https://www.twitch.tv/somechannel/clip/abc", homepage],
    ["https://www.twitch.tv/", homepage],
    ["https://youtube.com/somechannel", homepage],
    ["https://m.twitch.tv/somechannel", homepage],
    ["https://twitch.tv.example.com/somechannel", homepage],
  ])("%j gives %j", (text, message) => {
    expect(checkChannelUrl(text)).toBe(message);
  });
});

describe("defaultProjectName", () => {
  it("writes the local date and time with two-digit parts", () => {
    expect(defaultProjectName("channel", new Date(2026, 7, 1, 14, 30, 59))).toBe("channel_2026-08-01_14-30");
    expect(defaultProjectName("x", new Date(2027, 0, 9, 4, 5))).toBe("x_2027-01-09_04-05");
  });

  it("uses the local time zone, not UTC", () => {
    // The test run pins TZ (see vite.config.ts): 23:30 UTC is already the next day in Helsinki.
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("Europe/Helsinki");
    expect(defaultProjectName("late", new Date("2026-08-01T23:30:00Z"))).toBe("late_2026-08-02_02-30");
  });

  it("defaults to the current time", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 11, 31, 23, 59));
    expect(defaultProjectName("now")).toBe("now_2026-12-31_23-59");
    vi.useRealTimers();
  });
});
