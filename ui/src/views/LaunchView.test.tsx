import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { ChannelSource, DependencyStatus, ProjectSnapshot, QualityResolution } from "../state/records";
import { snapshot } from "../test/fixtures";
import { deferred, FakeShell } from "../test/fakeShell";
import { LaunchView } from "./LaunchView";

const tools: DependencyStatus[] = [
  { name: "streamlink", found: true, version: "streamlink 6.0.0", path: "/usr/bin/streamlink", error: null },
  { name: "ffmpeg", found: true, version: "ffmpeg version 5.1", path: "/usr/bin/ffmpeg", error: null },
  { name: "ffprobe", found: true, version: "ffprobe version 5.1", path: "/usr/bin/ffprobe", error: null },
];
const missingProbe: DependencyStatus = {
  name: "ffprobe",
  found: false,
  version: null,
  path: null,
  error: "ffprobe was not found. Install a release bundle, put it in the Tarvo bin folder, set TARVO_FFPROBE_PATH, or add it to PATH.",
};

const channel = (name = "somechannel"): ChannelSource => ({
  platform: "twitch",
  channelName: name,
  originalUrl: `https://www.twitch.tv/${name}/`,
  normalizedUrl: `https://www.twitch.tv/${name}`,
});
const live: QualityResolution = { isLive: true, variants: [{ name: "best" }, { name: "1080p60" }, { name: "720p" }], message: null };
const offline: QualityResolution = { isLive: false, variants: [], message: "The channel is offline or has no public playable stream." };

function renderLaunch(options: { dependencies?: DependencyStatus[]; loading?: boolean; initialStorage?: string; onProject?: (s: ProjectSnapshot, how: string) => void } = {}) {
  const onProject = options.onProject ?? vi.fn();
  const onRefresh = vi.fn();
  const props = {
    dependencies: options.dependencies ?? tools,
    dependenciesLoading: options.loading ?? false,
    initialStorage: options.initialStorage ?? "/home/user/Documents/Tarvo Projects",
    onRefreshDependencies: onRefresh,
    onProject,
  };
  const view = render(<LaunchView {...props} />);
  return { ...view, props, onProject, onRefresh, user: userEvent.setup() };
}

const urlField = () => screen.getByLabelText("Channel URL");
const resolveButton = () => screen.getByRole("button", { name: /Resolve/ });
const startButton = () => screen.getByRole("button", { name: /Start recording|Starting recording/ });
const facts = () => within(document.querySelector(".source-facts") as HTMLElement);

describe("LaunchView", () => {
  it("checks the URL as it is typed and enables Resolve only for a channel homepage", async () => {
    new FakeShell();
    const { user } = renderLaunch();
    expect(resolveButton()).toBeDisabled();

    await user.type(urlField(), "https://www.twitch.tv/somechannel/videos");
    expect(screen.getByText("Use a Twitch or Kick channel homepage URL.")).toHaveClass("field-error");
    expect(urlField()).toHaveAttribute("aria-invalid", "true");
    expect(resolveButton()).toBeDisabled();

    await user.clear(urlField());
    await user.type(urlField(), "twitch.tv/somechannel");
    expect(screen.getByText("Enter a full Twitch or Kick channel URL.")).toBeInTheDocument();

    await user.clear(urlField());
    await user.type(urlField(), "https://www.twitch.tv/SomeChannel/?ref=x");
    expect(document.querySelector(".field-error")).toBeNull();
    expect(resolveButton()).toBeEnabled();
  });

  it("resolves a live channel, picks the best quality and seeds the project name", async () => {
    const shell = new FakeShell({ detect_source: channel(), resolve_qualities: live });
    const { user } = renderLaunch();
    await user.type(urlField(), "https://www.twitch.tv/somechannel/");
    await user.click(resolveButton());

    await waitFor(() => expect(facts().getByText("Live")).toHaveClass("live-text"));
    expect(facts().getByText("twitch")).toBeInTheDocument();
    expect(facts().getByText("somechannel")).toBeInTheDocument();
    const quality = screen.getByLabelText("Quality") as HTMLSelectElement;
    expect([...quality.options].map((o) => o.value)).toEqual(["best", "1080p60", "720p"]);
    expect(quality.value).toBe("best");
    expect((screen.getByLabelText("Project name") as HTMLInputElement).value).toMatch(/^somechannel_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}$/);
    expect(shell.calls.map((c) => [c.command, c.args])).toEqual([
      ["detect_source", { sourceUrl: "https://www.twitch.tv/somechannel/" }],
      ["resolve_qualities", { sourceUrl: "https://www.twitch.tv/somechannel/" }],
    ]);
    expect(startButton()).toBeEnabled();
  });

  it("keeps a project name typed before Resolve", async () => {
    new FakeShell({ detect_source: channel(), resolve_qualities: live });
    const { user } = renderLaunch();
    await user.type(screen.getByLabelText("Project name"), "My show");
    await user.type(urlField(), "https://www.twitch.tv/somechannel");
    await user.click(resolveButton());
    await waitFor(() => expect(facts().getByText("Live")).toBeInTheDocument());
    expect(screen.getByLabelText("Project name")).toHaveValue("My show");
  });

  it("a generated project name follows the next channel resolved, until the user types a name", async () => {
    const kick: ChannelSource = { platform: "kick", channelName: "otherstreamer", originalUrl: "https://kick.com/otherstreamer", normalizedUrl: "https://kick.com/otherstreamer" };
    const shell = new FakeShell({ detect_source: channel("nuitblanche"), resolve_qualities: live });
    const { user } = renderLaunch();
    const name = () => (screen.getByLabelText("Project name") as HTMLInputElement).value;
    const resolveUrl = async (url: string, source: ChannelSource) => {
      shell.answers.detect_source = source;
      await user.clear(urlField());
      await user.type(urlField(), url);
      await user.click(resolveButton());
      await waitFor(() => expect(facts().getByText(source.channelName)).toBeInTheDocument());
      await waitFor(() => expect(facts().getByText("Live")).toBeInTheDocument());
    };

    await resolveUrl("https://www.twitch.tv/NuitBlanche", channel("nuitblanche"));
    expect(name()).toMatch(/^nuitblanche_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}$/);
    await resolveUrl("https://kick.com/otherstreamer", kick);
    expect(name()).toMatch(/^otherstreamer_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}$/);

    // Once the user has changed the name it is theirs: the next channel leaves it as typed.
    await user.type(screen.getByLabelText("Project name"), " final");
    const typed = name();
    await resolveUrl("https://www.twitch.tv/NuitBlanche", channel("nuitblanche"));
    expect(name()).toBe(typed);
  });

  it("starts a recording with the exact request and hands the snapshot over", async () => {
    const started = snapshot({}, { status: "starting" });
    const shell = new FakeShell({ detect_source: channel(), resolve_qualities: live, start_recording: started });
    const { user, onProject } = renderLaunch({ initialStorage: "/data/Tarvo Projects" });
    await user.type(urlField(), "https://twitch.tv/somechannel/");
    await user.click(resolveButton());
    await waitFor(() => expect(startButton()).toBeEnabled());
    await user.selectOptions(screen.getByLabelText("Quality"), "720p");
    await user.clear(screen.getByLabelText("Project name"));
    await user.type(screen.getByLabelText("Project name"), "  spaced name ");
    await user.selectOptions(screen.getByLabelText("Reconnection limit"), "3 attempts");
    await user.click(startButton());

    await waitFor(() => expect(onProject).toHaveBeenCalledWith(started, "started"));
    expect(shell.callsOf("start_recording")[0].args).toEqual({
      request: {
        sourceUrl: "https://www.twitch.tv/somechannel",
        quality: "720p",
        projectName: "  spaced name ",
        storageLocation: "/data/Tarvo Projects",
        maxRetries: 3,
        mockSourcePath: null,
        mockInterruptAfterMs: null,
        mockScenario: null,
      },
    });
  });

  it("shows a failed start and returns to idle", async () => {
    const start = deferred<ProjectSnapshot>();
    new FakeShell({ detect_source: channel(), resolve_qualities: live, start_recording: () => start.promise });
    const { user, onProject } = renderLaunch();
    await user.type(urlField(), "https://twitch.tv/somechannel");
    await user.click(resolveButton());
    await waitFor(() => expect(startButton()).toBeEnabled());
    await user.click(startButton());
    expect(startButton()).toHaveTextContent("Starting recording…");
    expect(startButton()).toBeDisabled();
    expect(screen.getByRole("button", { name: /Open project/ })).toBeDisabled();

    await act(async () => start.reject("Required dependency is missing: ffmpeg"));
    expect(screen.getByRole("alert")).toHaveTextContent("Required dependency is missing: ffmpeg");
    expect(startButton()).toHaveTextContent("Start recording");
    expect(startButton()).toBeEnabled();
    expect(onProject).not.toHaveBeenCalled();
  });

  it("shows an offline channel as a warning and cannot start", async () => {
    new FakeShell({ detect_source: channel(), resolve_qualities: offline });
    const { user } = renderLaunch();
    await user.type(urlField(), "https://kick.com/somechannel");
    await user.click(resolveButton());
    await waitFor(() => expect(facts().getByText("Offline")).toBeInTheDocument());
    expect(screen.getByText(offline.message as string)).toHaveClass("inline-notice", "warning");
    expect(screen.getByLabelText("Quality")).toBeDisabled();
    expect(screen.getByLabelText("Quality")).toHaveDisplayValue("Resolve source first");
    expect(startButton()).toBeDisabled();
  });

  it("shows the back end's text when detection fails, keeping a detected source when resolution fails", async () => {
    const shell = new FakeShell({
      detect_source: () => {
        throw "The channel name is not valid";
      },
    });
    const { user } = renderLaunch();
    await user.type(urlField(), "https://twitch.tv/bad");
    await user.click(resolveButton());
    expect(await screen.findByRole("alert")).toHaveTextContent("The channel name is not valid");
    expect(shell.callsOf("resolve_qualities")).toHaveLength(0);

    shell.answers.detect_source = channel("bad");
    shell.answers.resolve_qualities = () => {
      throw "External process failed: error: No plugin can handle URL";
    };
    await user.click(resolveButton());
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("External process failed: error: No plugin can handle URL"));
    expect(facts().getByText("bad")).toBeInTheDocument();
    expect(facts().getByText("Not checked")).toBeInTheDocument();
    expect(resolveButton()).toBeEnabled();
  });

  it("cancels a running resolution and shows the back end's cancellation text", async () => {
    const resolution = deferred<QualityResolution>();
    const shell = new FakeShell({
      detect_source: channel(),
      resolve_qualities: () => resolution.promise,
      cancel_source_resolution: () => {
        resolution.reject("The requested operation was canceled");
        return null;
      },
    });
    const { user } = renderLaunch();
    await user.type(urlField(), "https://twitch.tv/somechannel");
    await user.click(resolveButton());
    await waitFor(() => expect(shell.callsOf("resolve_qualities")).toHaveLength(1));
    expect(facts().getByText("Resolving…")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Resolve/ })).toBeNull();

    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(shell.callsOf("cancel_source_resolution")).toHaveLength(1);
    expect(await screen.findByRole("alert")).toHaveTextContent("The requested operation was canceled");
    expect(resolveButton()).toBeEnabled();
    expect(facts().getByText("Not checked")).toBeInTheDocument();
  });

  it("a Cancel pressed while the source is still being detected starts no resolution afterwards", async () => {
    const detection = deferred<ChannelSource>();
    const shell = new FakeShell({ detect_source: () => detection.promise, resolve_qualities: live, cancel_source_resolution: null });
    const { user } = renderLaunch();
    await user.type(urlField(), "https://twitch.tv/somechannel");
    await user.click(resolveButton());
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(resolveButton()).toBeEnabled();

    await act(async () => detection.resolve(channel()));
    expect(shell.callsOf("resolve_qualities")).toHaveLength(0);
    expect(facts().getByText("Not checked")).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
  });

  it("discards a resolution whose URL was edited while it ran", async () => {
    const resolution = deferred<QualityResolution>();
    new FakeShell({ detect_source: channel("first"), resolve_qualities: () => resolution.promise });
    const { user } = renderLaunch();
    await user.type(urlField(), "https://twitch.tv/first");
    await user.click(resolveButton());
    await waitFor(() => expect(facts().getByText("first")).toBeInTheDocument());

    await user.clear(urlField());
    await user.type(urlField(), "https://twitch.tv/second");
    await act(async () => resolution.resolve(live));

    expect(facts().getAllByText("—")).toHaveLength(2);
    expect(facts().getByText("Not checked")).toBeInTheDocument();
    expect(screen.getByLabelText("Quality")).toBeDisabled();
    expect(startButton()).toBeDisabled();
    expect(resolveButton()).toBeEnabled();
  });

  it("editing the URL after a resolution clears the source and disables Start recording", async () => {
    new FakeShell({ detect_source: channel(), resolve_qualities: live });
    const { user } = renderLaunch();
    await user.type(urlField(), "https://twitch.tv/somechannel");
    await user.click(resolveButton());
    await waitFor(() => expect(startButton()).toBeEnabled());
    await user.type(urlField(), "2");
    expect(facts().getAllByText("—")).toHaveLength(2);
    expect(facts().getByText("Not checked")).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
  });

  it("with a tool missing keeps Resolve and Start recording disabled", async () => {
    new FakeShell();
    const { user } = renderLaunch({ dependencies: [tools[0], tools[1], missingProbe] });
    await user.type(urlField(), "https://twitch.tv/somechannel");
    expect(resolveButton()).toBeDisabled();
    expect(startButton()).toBeDisabled();
  });

  it("before the first probe answers, Resolve is enabled for a good URL", async () => {
    new FakeShell();
    const { user } = renderLaunch({ dependencies: [], loading: true });
    await user.type(urlField(), "https://twitch.tv/somechannel");
    expect(resolveButton()).toBeEnabled();
  });

  it("fills the storage field with the default location when it arrives and when the field is emptied", async () => {
    const shell = new FakeShell();
    const { user, rerender, props } = renderLaunch({ initialStorage: "" });
    const storage = screen.getByLabelText("Project storage");
    expect(storage).toHaveValue("");
    rerender(<LaunchView {...props} initialStorage="/home/user/Documents/Tarvo Projects" />);
    expect(storage).toHaveValue("/home/user/Documents/Tarvo Projects");

    await user.clear(storage);
    expect(storage).toHaveValue("/home/user/Documents/Tarvo Projects");

    shell.dialogAnswers.push("/mnt/recordings");
    await user.click(screen.getByRole("button", { name: "Choose project storage" }));
    await waitFor(() => expect(storage).toHaveValue("/mnt/recordings"));
    expect(shell.dialogs).toEqual([{ directory: true, multiple: false, title: "Choose Tarvo project storage" }]);
  });

  it("keeps what the user types in storage while no default is known", async () => {
    new FakeShell();
    const { user } = renderLaunch({ initialStorage: "" });
    await user.type(screen.getByLabelText("Project storage"), "/x");
    expect(screen.getByLabelText("Project storage")).toHaveValue("/x");
  });

  it("opens a project folder, and does nothing when the dialog is canceled", async () => {
    const opened = snapshot();
    const shell = new FakeShell({ open_project: opened });
    const { user, onProject } = renderLaunch();
    const openButton = screen.getByRole("button", { name: /Open project/ });

    await user.click(openButton);
    await waitFor(() => expect(shell.dialogs).toHaveLength(1));
    expect(shell.callsOf("open_project")).toHaveLength(0);

    shell.dialogAnswers.push("/projects/show");
    await user.click(openButton);
    await waitFor(() => expect(onProject).toHaveBeenCalledWith(opened, "opened"));
    expect(shell.dialogs[1]).toEqual({ directory: true, multiple: false, title: "Open a Tarvo project" });
    expect(shell.callsOf("open_project")[0].args).toEqual({ path: "/projects/show" });
  });

  it("shows why a project could not be opened", async () => {
    const shell = new FakeShell({
      open_project: () => {
        throw "Stop the active recording before opening another project";
      },
    });
    shell.dialogAnswers.push("/projects/show");
    const { user } = renderLaunch();
    await user.click(screen.getByRole("button", { name: /Open project/ }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Stop the active recording before opening another project");
    expect(screen.getByRole("button", { name: /Open project/ })).toBeEnabled();
  });

  it("renders back-end and user text as text, never as markup", async () => {
    new FakeShell({
      detect_source: { ...channel(), channelName: "<img src=x onerror=alert(1)>" },
      resolve_qualities: { isLive: false, variants: [], message: "<b>bold</b>" },
    });
    const { user } = renderLaunch();
    await user.type(urlField(), "https://twitch.tv/somechannel");
    await user.click(resolveButton());
    await waitFor(() => expect(screen.getByText("<b>bold</b>")).toBeInTheDocument());
    expect(facts().getByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(document.querySelector(".launch-shell img:not(.wordmark img)")).toBeNull();
    expect(document.querySelector(".inline-notice b")).toBeNull();
  });

  it("shows the view's own texts as written", () => {
    new FakeShell();
    renderLaunch({ dependencies: [] });
    const text = (selector: string) => document.querySelector(selector)?.textContent;
    expect(text(".launch-header .text-button")).toBe("Open project");
    expect(text(".capture-form .eyebrow")).toBe("New capture");
    expect(screen.getByRole("heading", { level: 1 }).innerHTML).toMatch(/^Record the stream\.<br><em>Keep the moment\.<\/em>$/);
    expect(screen.getByRole("region", { name: /Record the stream/ })).toHaveClass("capture-form");
    expect(text(".launch-intro")).toBe("A local, crash-resistant timeline for live review, notes, and precise clip exports.");
    expect(urlField()).toHaveAttribute("placeholder", "https://www.twitch.tv/channelname");
    expect(urlField()).toHaveAttribute("spellcheck", "false");
    expect(screen.getByLabelText("Project name")).toHaveAttribute("placeholder", "channel_2026-08-01_14-30");
    expect([...document.querySelectorAll(".source-facts > div")].map((cell) => [cell.firstChild?.textContent, cell.lastChild?.textContent])).toEqual([
      ["Platform", "—"],
      ["Channel", "—"],
      ["Status", "Not checked"],
    ]);
    expect(screen.getByLabelText("Quality")).toHaveDisplayValue("Resolve source first");
    expect(text(".start-button")).toBe("Start recording");
    expect(text(".rights-notice")).toBe("Record only streams you own or have permission to capture.");
    expect((document.querySelector(".signal-art strong") as HTMLElement).innerHTML).toBe("LOCAL<br>CAPTURE");
    expect(document.querySelector(".signal-art")).toHaveAttribute("aria-hidden", "true");
    expect(screen.getByRole("region", { name: "Dependencies" })).toHaveClass("dependency-panel");
    expect(text(".dependency-panel .eyebrow")).toBe("Capture toolchain");
    expect(text(".dependency-order")).toBe("Search order: bundled release media → app bin → environment override → system PATH.");
    expect(text(".dependency-order code")).toBe("bin");
  });

  it("offers the four reconnection limits, keep reconnecting first", () => {
    new FakeShell();
    renderLaunch();
    const limits = screen.getByLabelText("Reconnection limit") as HTMLSelectElement;
    expect([...limits.options].map((o) => [o.value, o.text])).toEqual([
      ["0", "Keep reconnecting until stopped"],
      ["3", "3 attempts"],
      ["10", "10 attempts"],
      ["20", "20 attempts"],
    ]);
    expect(limits.value).toBe("0");
  });
});
