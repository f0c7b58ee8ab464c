// Captions of the bottom bars: the short text while the 1080 preference is on.
import { store } from "./state";
import { sectionCaption, setText, type Updaters } from "../kit/widgets";

// The long text is always the caption's tooltip.
export function captionFit(updaters: Updaters, long: string, short: string): HTMLSpanElement {
  const caption = sectionCaption(long);
  caption.title = long;
  const update = () => {
    setText(caption, store.fitScreen ? short : long);
  };
  update();
  updaters.push(update);
  return caption;
}
