// The NDI picture view. Not built yet: the view offers its stage and thumbnails elements,
// empty, and starting or stopping it does nothing. The strips' audio meters and the level
// store are in meters.ts.
import { makeElement } from "./widgets";

export { listenMeterLevels } from "./meters";

export interface NdiView {
  stage: HTMLElement;
  thumbs: HTMLElement;
  render(): void;
  start(): void;
  stop(): void;
}

export function buildNdiView(): NdiView {
  let running = false;
  return {
    stage: makeElement("div", "ndi-stage"),
    thumbs: makeElement("div", "ndi-thumbs"),
    render() {},
    start() {
      running = true;
    },
    stop() {
      if (running) running = false;
    },
  };
}
