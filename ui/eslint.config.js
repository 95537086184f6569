// The page's lint: the rules of React hooks (a hook called conditionally, or an effect or callback
// that leaves out what it uses, fails the build as a type error does). Only the page's sources.
import tsParser from '@typescript-eslint/parser';
import reactHooks from 'eslint-plugin-react-hooks';

export default [
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: { parser: tsParser, parserOptions: { ecmaFeatures: { jsx: true } } },
    plugins: { 'react-hooks': reactHooks },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      // Icons come through lib/icons, which names them in Chinese or hides them.
      'no-restricted-imports': ['error', { paths: [{ name: '@ant-design/icons', message: 'Import icons from lib/icons.' }] }],
    },
  },
  { files: ['src/lib/icons.tsx'], rules: { 'no-restricted-imports': 'off' } },
];
