// Every test file starts with the camera kinds the back end sends with the desk (kinds.json,
// which the back end's own tests hold to what it sends). The tally kinds as get_tally
// describes them (tally-kinds.json, held the same way) are there for the tests to put in
// the store.
/// <reference types="node" />
import { readFileSync } from "node:fs";
import { store } from "../src/desk/state";
import type { KindFeatures, TallyKind, TallyKindFacts } from "../src/backend/types";

const kinds: KindFeatures[] = JSON.parse(readFileSync(`${__dirname}/kinds.json`, "utf8"));
store.kinds.splice(0, store.kinds.length, ...kinds);

export const backEndTallyKinds: Readonly<Record<TallyKind, TallyKindFacts>> = JSON.parse(
  readFileSync(`${__dirname}/tally-kinds.json`, "utf8"),
);
