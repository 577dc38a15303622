// The page's one service client: main.tsx builds it once and hands it down
// through ApiClientContext; the pages and the shell read it with
// useApiClient(). One client serves the page's whole life, as every request
// resolves the service's address and token again.

import { createContext, useContext } from "react";
import type { ApiClient } from "./api";

export const ApiClientContext = createContext<ApiClient | null>(null);

export function useApiClient(): ApiClient {
  const client = useContext(ApiClientContext);
  if (!client) throw new Error("useApiClient: no ApiClientContext.Provider above this component");
  return client;
}
