// Placeholder until the page lands.
import type { PageKey } from '../shell/pages';

export default function ClientPage(_props: { navigate: (page: PageKey) => void }) {
  return <div data-testid="page-client" />;
}
