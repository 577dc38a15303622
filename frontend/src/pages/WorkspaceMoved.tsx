export function WorkspaceMoved() {
  return (
    <section className="page-card">
      <h1>工作区入口已迁移</h1>
      <p>请从首页、整理历史或当前任务入口重新打开任务。</p>
    </section>
  );
}
