export function NotFound() {
  return (
    <section className="page-card not-found">
      <h1>404</h1>
      <p>This page could not be found.</p>
    </section>
  );
}
