// The shared sheet first: every page's own sheet comes after it and may override it.
import "./components/common.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PageForRoute } from "./pages/PageForRoute";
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

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ThemeProvider>
      <RouterProvider>
        <App />
      </RouterProvider>
    </ThemeProvider>
  </StrictMode>,
);
