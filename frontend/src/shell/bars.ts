// The bottom stack's two bars: the record bar above the PTZ bar (record-bar.ts and
// ptz-bar.ts), gathered here for the panel and the menu.
import "./bars.css";

export {
  anyArmedRolling,
  armedOnlineChannels,
  buildRecordBar,
  setWidth,
  toggleCardRecording,
} from "../recording/record-bar";
export { buildPtzBar } from "../ptz/ptz-bar";
export { captionFit } from "../desk/captions";
