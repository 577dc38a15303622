import { useEffect, useState } from "react";

/** False during the first render (the static defaults), true once mounted. */
export function useMounted(): boolean {
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  return mounted;
}
