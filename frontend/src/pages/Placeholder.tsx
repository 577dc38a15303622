// Stand-in for a page whose content is not built yet.

import { Construction } from "lucide-react";

export function Placeholder({ name }: { name: string }) {
  return (
    <section className="page-card placeholder" data-testid="page-placeholder">
      <Construction size={28} aria-hidden />
      <h1>{name}</h1>
      <p>此页面正在建设中，将在后续版本提供。</p>
    </section>
  );
}
