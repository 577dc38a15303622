// @vitest-environment jsdom
// The one client reaches every component below the provider; a component
// without one says so instead of building its own.

import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { createApiClient, type ApiClient } from "./api";
import { ApiClientContext, useApiClient } from "./api-context";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Reader({ seen }: { seen: ApiClient[] }) {
  seen.push(useApiClient());
  return null;
}

it("hands every reader the provider's client and refuses a reader without a provider", async () => {
  const client = createApiClient("http://127.0.0.1:1");
  const seen: ApiClient[] = [];
  const root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () =>
    root.render(
      createElement(
        ApiClientContext.Provider,
        { value: client },
        createElement(Reader, { seen }),
        createElement(Reader, { seen }),
      ),
    ),
  );
  expect(seen).toEqual([client, client]);
  expect(seen[0]).toBe(client);
  await act(async () => root.unmount());

  const bare = createRoot(document.body.appendChild(document.createElement("div")));
  await expect(act(async () => bare.render(createElement(Reader, { seen })))).rejects.toThrow(
    /no ApiClientContext.Provider/,
  );
});
