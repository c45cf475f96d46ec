// The sidebar panels and the clip editor are their own components; the workspace lays them out and
// hands each one its props.
export { ClipEditor } from "../../editor/ClipEditor";
export { ClipQueue } from "../ClipQueue";
export { FullRecordingCard } from "../FullRecordingCard";
export { SelectedClipInspector } from "../SelectedClipInspector";
