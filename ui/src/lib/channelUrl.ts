export const notAFullUrlMessage = "Enter a full Twitch or Kick channel URL.";
export const notAChannelHomepageMessage = "Use a Twitch or Kick channel homepage URL.";

const channelHosts = new Set(["twitch.tv", "www.twitch.tv", "kick.com", "www.kick.com"]);

/**
 * The launch view's quick check while typing: null when the text looks like a channel homepage,
 * else the message to show. The back end's detect_source remains the binding validation.
 */
export function checkChannelUrl(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return notAFullUrlMessage;
  }
  const parts = url.pathname.split("/").filter((part) => part.length > 0);
  if (!channelHosts.has(url.hostname.toLowerCase()) || parts.length !== 1) return notAChannelHomepageMessage;
  return null;
}
