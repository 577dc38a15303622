// The shared sheet first: every page's own sheet comes after it and may override it.
import "./components/common.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createApiClient } from "./lib/api";
import { ApiClientContext } from "./lib/api-context";
import { getApiBaseUrl, getApiToken } from "./lib/runtime";
import { PageForRoute } from "./pages/PageForRoute";
import { EarlyStreamContext, openEarlySessionStream } from "./pages/workspace/early-stream";
import { KeptReviewContext, KeptReviewItems } from "./pages/workspace/kept-review";
import { RouterProvider, useRouter } from "./router";
import { AppShell } from "./shell/AppShell";
import { ThemeProvider } from "./shell/ThemeProvider";
import "./styles.css";

function App() {
  const { route } = useRouter();
  return (
    <AppShell>
      <PageForRoute route={route} />
    </AppShell>
  );
}

// Before anything renders: the workspace's first snapshot is on its way while the page starts.
const earlyStream = openEarlySessionStream(window.location);
const apiClient = createApiClient(getApiBaseUrl(), getApiToken());
// Review items kept in the review area, per session, until the page reloads.
const keptReview = new KeptReviewItems();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ThemeProvider>
      <RouterProvider>
        <ApiClientContext.Provider value={apiClient}>
          <EarlyStreamContext.Provider value={earlyStream}>
            <KeptReviewContext.Provider value={keptReview}>
              <App />
            </KeptReviewContext.Provider>
          </EarlyStreamContext.Provider>
        </ApiClientContext.Provider>
      </RouterProvider>
    </ThemeProvider>
  </StrictMode>,
);
