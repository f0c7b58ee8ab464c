import { describe, expect, it } from "vitest";
import { invoke, listen } from "../src/backend";

describe("back-end contract", () => {
  it("refuses unknown names and wrong arguments or payloads when type-checked", () => {
    // Never run: the type check reads these lines and fails when one of them compiles.
    const refused = () => {
      // @ts-expect-error a misspelt command
      void invoke("get_dsk");
      // @ts-expect-error a command's argument left out
      void invoke("set_locked");
      // @ts-expect-error an argument of the wrong type
      void invoke("set_locked", { locked: "yes" });
      // @ts-expect-error an argument for a command that takes none
      void invoke("get_desk", { index: 1 });
      // @ts-expect-error a misspelt event
      void listen("channel_state", () => {});
      // @ts-expect-error a handler for another payload
      void listen("selected", (name: string) => name.trim());
    };
    const accepted = async () => {
      const desk = await invoke("get_desk");
      const index: number = desk.channels[0].id;
      await invoke("set_selected", { index });
      await listen("channel-state", ({ index: at, state }) => state.status === "online" && at > 0);
    };
    expect([typeof refused, typeof accepted]).toEqual(["function", "function"]);
  });
});
