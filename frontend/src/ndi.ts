// The NDI picture view and the strips' audio meters. Not built yet: the view offers its
// stage and thumbnails elements, empty, and starting or stopping it does nothing.
import { makeElement } from "./widgets";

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

export function listenMeterLevels(): void {}
